# Helpers shared by the driver scripts. Sourced, not run.

step() { printf '==> %s\n' "$*"; }

# ensure_debian_packages PKG...: installs the packages that are missing when
# run as root; otherwise prints the one install line and fails.
ensure_debian_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    step "Debian packages present: $*"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  step "installing Debian packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

jobs_count() { nproc 2>/dev/null || echo 4; }

# build_tree DIR: builds a configured tree, printing the log only on failure.
build_tree() {
  local dir=$1
  if ! cmake --build "$dir" -j "$(jobs_count)" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    return 1
  fi
}
