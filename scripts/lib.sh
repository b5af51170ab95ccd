# Shared by the project's scripts: progress lines, root commands and Debian packages.
# Source it; it sets nothing else.

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

# The log that step() writes to; scripts set it before their first step.
log=${log:-/dev/null}

# Runs one named step with its output in the log; prints one line with its duration, or the
# failed step and the log that holds the details, and exits non-zero.
step() {
  local name=$1
  shift
  local start=$SECONDS
  printf '\n== %s: %s\n' "$name" "$*" >>"$log"
  if "$@" >>"$log" 2>&1; then
    say "$name ($((SECONDS - start)) s)"
  else
    say "FAILED: $name; details in $log"
    exit 1
  fi
}

asRoot() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs the Debian packages that are not installed yet; updates the package lists once.
aptInstall() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -z "${aptUpdated:-}" ]; then
    step "apt-get update" asRoot apt-get update
    aptUpdated=1
  fi
  step "install ${missing[*]}" asRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
