# Sourced by test.sh and run.sh: installs the Debian packages the build needs.
SHD_PACKAGES="cmake g++ make libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev"

shd_install_deps() {
  local missing=()
  local pkg
  for pkg in $SHD_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
  else
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install ${missing[*]}"
    return 1
  fi
}

shd_build() {
  local dir=${1:-build}
  shift || true
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j "$(nproc)"
}
