# Sourced by run.sh and test.sh: installs the Debian packages they need.
#   SHD_RUN_PACKAGES   building and running the program
#   SHD_TEST_PACKAGES  what the tests, the sanitizer builds, fuzzing, the
#                      format check, the report check, the arm64 compile, the
#                      compiler cache, the Debian package with its manual pages
#                      and its checks (help2man, dpkg-dev for dpkg-shlibdeps,
#                      lintian, man-db) and the benchmarks' plots add
SHD_RUN_PACKAGES="cmake g++ make pkg-config libcurl4-openssl-dev libmicrohttpd-dev libcli11-dev"
SHD_RUN_PACKAGES="$SHD_RUN_PACKAGES libxml2-dev"
# The HTTP archive (--har) is written with RapidJSON's streaming writer.
SHD_RUN_PACKAGES="$SHD_RUN_PACKAGES rapidjson-dev"
# The windows stage of test.sh alone: the mingw-w64 cross compilers, Wine, and
# GoogleTest's sources (libgtest-dev, libgmock-dev above) built for Windows.
SHD_WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64"
SHD_TEST_PACKAGES="libgtest-dev libgmock-dev clang libclang-rt-dev clang-format python3 python3-junitparser libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross ccache help2man dpkg-dev lintian man-db gnuplot-nox"
# The tidy stage.
SHD_TEST_PACKAGES="$SHD_TEST_PACKAGES clang-tidy"
SHD_TEST_PACKAGES="$SHD_TEST_PACKAGES libpugixml-dev"
# The HAR schema check (node-har-validator under node), the bash completion test, jq for the README's example.
SHD_TEST_PACKAGES="$SHD_TEST_PACKAGES nodejs node-har-validator bash-completion jq"
# A real HTTP server that no one here wrote, recorded and then replayed by the stand-in.
SHD_TEST_PACKAGES="$SHD_TEST_PACKAGES haproxy"

shd_install_deps() {  # package list...
  local missing=()
  local pkg
  for pkg in "$@"; do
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

shd_build() {  # build dir, cmake arguments... [-- targets...]
  local dir=${1:-build}
  shift || true
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    args+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  targets=("$@")
  cmake -S . -B "$dir" "${args[@]}" >/dev/null &&
    cmake --build "$dir" -j "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
}
