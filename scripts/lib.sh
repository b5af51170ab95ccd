# Shared by the project's scripts: progress lines, logged steps, locks, root commands and Debian
# packages. Source it after "set -euo pipefail"; it defines the functions below, cacheRoot and
# debArch, and nothing else.

# The caller's standard error, kept so that a line said inside a step, whose output goes to the
# log, still reaches the terminal.
exec {sayFd}>&2
say() { printf '%s: %s\n' "${0##*/}" "$*" >&"$sayFd"; }

# Shared by every clone of the project on this machine: the frameworks built here, their build
# logs and the log of the project's apt runs.
cacheRoot=${DROGON_TEST_MAIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/drogon-test-main}
debArch=$(dpkg --print-architecture)

# step NAME COMMAND...: runs one named step with its output appended to $log, which the caller
# sets first; prints one line with its duration, or the failed step and the log that holds the
# details, and exits non-zero.
step() {
  local name=$1 start=$SECONDS rc
  shift
  [ -n "${log:-}" ] || { say "FAILED: $name: no log to write to (a fault of the script)"; exit 1; }
  printf '\n== %s: %s\n' "$name" "$*" >>"$log"
  # Outside any condition and with errexit on in the subshell: bash ignores errexit inside a
  # function called from a condition, so a failing command in the middle of a step function
  # would otherwise pass unseen.
  set +e
  (
    set -e
    "$@"
  ) >>"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -eq 0 ]; then
    say "$name ($((SECONDS - start)) s)"
  else
    say "FAILED: $name; details in $log"
    exit 1
  fi
}

# holdLock FD FILE WHAT: takes an exclusive lock on FILE through descriptor FD (a variable name,
# set here) and says that it waits when another process holds it. The file is opened read-only,
# so that a lock file another user created serves too.
holdLock() {
  local -n lockFd=$1
  local file=$2 what=$3
  [ -e "$file" ] || (umask 000 && : >>"$file") 2>/dev/null || true
  exec {lockFd}<"$file"
  if ! flock -n "$lockFd"; then
    say "waiting for $what"
    flock "$lockFd"
  fi
}

asRoot() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# How long apt-get waits for another package manager to let go of the system's apt locks.
aptWait=${DROGON_TEST_MAIN_APT_WAIT:-300}

# apt-get as root, waiting up to $aptWait seconds for the system's locks: apt waits for the dpkg
# lock when told to, but "apt-get update" fails at once on the package lists' lock.
aptGet() {
  local deadline=$((SECONDS + aptWait)) out rc holder
  out=$(mktemp)
  while :; do
    rc=0
    asRoot env DEBIAN_FRONTEND=noninteractive apt-get \
      -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" >"$out" 2>&1 || rc=$?
    cat "$out"
    if [ $rc -eq 0 ] || ! grep -q 'Could not get lock' "$out"; then
      break
    fi
    if [ $SECONDS -ge "$deadline" ]; then
      holder=$(sed -n 's/.*Could not get lock \([^ ]*\)\. It is held by \(.*\)/\1, held by \2/p; T; q' "$out")
      say "the system's apt lock stayed taken for $aptWait s (${holder:-see the log}); try again when that package manager has finished, or set DROGON_TEST_MAIN_APT_WAIT to wait longer"
      break
    fi
    sleep 2
  done
  rm -f "$out"
  return $rc
}

# The given Debian packages that are not installed; NAME alone means the machine's own
# architecture (or none, for architecture-independent packages), NAME:ARCH that architecture.
aptMissing() {
  local pkg name arch
  for pkg in "$@"; do
    name=${pkg%%:*}
    arch=${pkg#"$name"}
    arch=${arch#:}
    dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
      awk -v want="${arch:-$debArch}" '($1 == want || $1 == "all") && $2 == "ii" { found = 1 } END { exit !found }' ||
      printf '%s\n' "$pkg"
  done
}

# The project's apt runs go one at a time on the whole machine, whichever clone or cache they
# come from, and write their output to one log per cache.
aptLockFile=/tmp/drogon-test-main-apt.lock
aptLog=$cacheRoot/apt.log

# Runs COMMAND... holding the project's apt lock, with steps logging to the apt log.
withAptLock() {
  local aptFd log=$aptLog
  mkdir -p "$cacheRoot"
  holdLock aptFd "$aptLockFile" "another of this project's apt runs"
  "$@"
  exec {aptFd}<&-
}

# Installs the Debian packages that are not installed yet; updates the package lists once per
# process. Looks again under the lock: another process may have installed them meanwhile.
aptInstall() {
  [ -n "$(aptMissing "$@")" ] || return 0
  withAptLock aptInstallLocked "$@"
}
aptInstallLocked() {
  local missing
  mapfile -t missing < <(aptMissing "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ -z "${aptUpdated:-}" ]; then
    step "apt-get update" aptGet update
    aptUpdated=1
  fi
  step "install ${missing[*]}" aptGet install -y --no-install-recommends "${missing[@]}"
}

# Lets apt install packages of another architecture (arm64, say) beside the machine's own.
aptAddArchitecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  withAptLock step "add architecture $1" asRoot dpkg --add-architecture "$1"
  aptUpdated=
}
