# Shared by the project's scripts: progress lines, logged steps, root commands, Debian packages
# and preset names. Source it after "set -euo pipefail"; it defines the functions below, cacheRoot
# and debArch, and nothing else.

# Command substitutions keep errexit too, so that a failing command inside one stops the script.
shopt -s inherit_errexit

# The caller's standard error, kept so that a line said inside a step, whose output goes to the
# log, still reaches the terminal. The name is the script's own unless it sets sayName first.
exec {sayFd}>&2
sayName=${sayName:-${0##*/}}
say() { printf '%s: %s\n' "$sayName" "$*" >&"$sayFd"; }

# requireErrexit WHAT: stops the script when WHAT, a function that creates or removes files, was
# called where bash ignores errexit (inside if, while, !, && or ||, or under set +e): a command
# failing in its middle would pass unseen there.
requireErrexit() {
  local ignored
  ignored=$(
    set +e
    (
      set -e
      false
      echo ignored
    )
    true
  )
  if [ -n "$ignored" ] || [[ $- != *e* ]]; then
    say "FAILED: $1 was called inside a condition, where errexit is off (a fault of the script)"
    exit 70
  fi
}

# Shared by every clone of the project on this machine: the frameworks built here, their build
# logs and the log of the project's apt runs. Made absolute once, before any script changes
# directory.
cacheRoot=${DROGON_TEST_MAIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/drogon-test-main}
cacheRoot=$(realpath -m -- "$cacheRoot")
debArch=$(dpkg --print-architecture)

# The command running in the background now, so that a signal can stop it and say what it cut
# short.
stepPid=
stepName=

# PID and every process below it, from one look at the process table.
processTree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (pid in parent) {
        for (p = pid; p in parent && p != root && p > 1; p = parent[p]) {}
        if (p == root) print pid
      }
    }'
}

# On SIGINT or SIGTERM: stop the running step and everything it started, say so, and exit; the
# EXIT traps then remove what the script made, with nothing left writing into it.
onSignal() {
  local signal=$1 status=$2
  trap '' INT TERM
  if [ -n "$stepPid" ]; then
    # shellcheck disable=SC2046
    kill -TERM $(processTree "$stepPid") 2>/dev/null || true
    wait "$stepPid" 2>/dev/null || true
  fi
  say "interrupted by SIG$signal${stepName:+ during: $stepName}"
  exit "$status"
}
trap 'onSignal INT 130' INT
trap 'onSignal TERM 143' TERM

# inBackground NAME COMMAND...: runs COMMAND in the background and waits for it, so that a signal
# reaches the trap at once (bash runs traps only between foreground commands) and the trap stops
# COMMAND with all it started; sets backgroundStatus.
inBackground() {
  local name=$1
  shift
  "$@" &
  stepPid=$! stepName=$name
  backgroundStatus=0
  wait "$stepPid" || backgroundStatus=$?
  stepPid= stepName=
}

# step NAME COMMAND...: runs one named step with its output appended to $log, which the caller
# sets first; prints one line with its duration, or the failed step and the log that holds the
# details, and exits non-zero. It refuses to run inside a condition, where its command's own
# failures would be ignored.
step() {
  requireErrexit "step $1"
  local name=$1 start=$SECONDS
  shift
  [ -n "${log:-}" ] || { say "FAILED: $name: no log to write to (a fault of the script)"; exit 1; }
  printf '\n== %s: %s\n' "$name" "$*" >>"$log"
  # errexit is on here (requireErrexit), and the background subshell keeps it.
  inBackground "$name" "$@" </dev/null >>"$log" 2>&1
  if [ "$backgroundStatus" -eq 0 ]; then
    say "$name ($((SECONDS - start)) s)"
  else
    say "FAILED: $name; details in $log"
    exit 1
  fi
}

# holdLock FD FILE WHAT: takes an exclusive lock on FILE, in a directory of this user's own,
# through descriptor FD (a variable name, set here), and says that it waits when another process
# holds it.
holdLock() {
  requireErrexit holdLock
  local -n lockFd=$1
  exec {lockFd}>>"$2"
  if ! flock -n "$lockFd"; then
    say "waiting for $3"
    flock "$lockFd"
  fi
}

asRoot() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# How long apt-get waits for another package manager to let go of the system's apt locks.
aptWait=${DROGON_TEST_MAIN_APT_WAIT:-300}

# apt-get as root in the C locale, whose messages are read here, waiting up to $aptWait seconds
# for the system's locks: apt waits for the dpkg lock when told to, but "apt-get update" fails at
# once on the package lists' lock, and so does a run that finds the archives' lock taken.
aptGet() {
  local deadline=$((SECONDS + aptWait)) out rc holder
  while :; do
    rc=0
    out=$(asRoot env LC_ALL=C LANGUAGE= DEBIAN_FRONTEND=noninteractive apt-get \
      -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" 2>&1) || rc=$?
    printf '%s\n' "$out"
    if [ $rc -eq 0 ] || [[ $out != *"Could not get lock"* ]]; then
      return $rc
    fi
    if [ $SECONDS -ge "$deadline" ]; then
      holder=$(sed -n 's/.*Could not get lock \([^ ]*\)\. It is held by \(.*\)/\1, held by \2/p; T; q' <<<"$out")
      say "the system's apt lock stayed taken for $aptWait s (${holder:-see the log}); try again when that package manager has finished, or set DROGON_TEST_MAIN_APT_WAIT to wait longer"
      return $rc
    fi
    sleep 2
  done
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

# The given packages that the package lists do not offer yet.
aptUnknown() {
  local pkg
  for pkg in "$@"; do
    LC_ALL=C apt-cache policy "$pkg" 2>/dev/null |
      awk '$1 == "Candidate:" && $2 != "(none)" { found = 1 } END { exit !found }' ||
      printf '%s\n' "$pkg"
  done
}

# Installs the Debian packages that are not installed yet. The package lists are read again only
# when they lack one of them, or when an install from them fails (they may name files the archive
# has replaced since), and then once per process. apt's own locks let runs from other clones take
# turns; the output goes to one log per cache.
aptInstall() {
  requireErrexit aptInstall
  local missing log=$cacheRoot/apt.log rc=0 start
  mapfile -t missing < <(aptMissing "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  mkdir -p "$cacheRoot"
  if [ -n "$(aptUnknown "${missing[@]}")" ] && [ -z "${aptUpdated:-}" ]; then
    step "apt-get update" aptGet update
    aptUpdated=1
  fi
  if [ -n "${aptUpdated:-}" ]; then
    step "install ${missing[*]}" aptGet install -y --no-install-recommends "${missing[@]}"
    return 0
  fi
  # A stale list: try once as it is, quietly, and read the lists again only when that fails.
  start=$SECONDS
  printf '\n== install %s, from the package lists as they are\n' "${missing[*]}" >>"$log"
  aptGet install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    say "install ${missing[*]} ($((SECONDS - start)) s)"
    return 0
  fi
  step "apt-get update" aptGet update
  aptUpdated=1
  step "install ${missing[*]}" aptGet install -y --no-install-recommends "${missing[@]}"
}

# Lets apt install packages of another architecture (arm64, say) beside the machine's own.
aptAddArchitecture() {
  requireErrexit aptAddArchitecture
  local log=$cacheRoot/apt.log
  if dpkg --print-foreign-architectures | grep -qx "$1"; then
    return 0
  fi
  mkdir -p "$cacheRoot"
  step "add architecture $1" asRoot dpkg --add-architecture "$1"
  aptUpdated=
}

# presetNames KIND: the names of the configure, build or test presets in the checkout's
# CMakePresets.json (KIND: configure, build or test), one a line.
presetNames() {
  awk -v want="\"$1Presets\"" '
    $1 == want ":" { inside = 1; next }
    inside && /^  \]/ { inside = 0 }
    inside && match($0, /"name": *"[^"]*"/) {
      name = substr($0, RSTART, RLENGTH)
      sub(/^"name": *"/, "", name)
      sub(/"$/, "", name)
      print name
    }' "$(dirname "${BASH_SOURCE[0]}")/../CMakePresets.json"
}

# checkWritable DIR WHAT: fails with one line when DIR exists but this user cannot write into it
# (a tree an earlier run under sudo left owned by root, say).
checkWritable() {
  if [ -e "$1" ] && { [ ! -w "$1" ] || [ ! -x "$1" ]; }; then
    say "FAILED: $2 ($1) belongs to $(stat -c %U -- "$1"), not to you ($(id -un)): a run under sudo made it; remove it with: sudo rm -rf '$1'"
    exit 1
  fi
}
