# Sourced by run.sh and test.sh: the Debian packages each needs, and the
# function that installs them.
#   SHD_RUN_PACKAGES         building and running the program (./run.sh)
#   SHD_<STAGE>_PACKAGES     what each stage of ./test.sh needs, run packages
#                            included where it builds; ./test.sh installs the
#                            lists of the stages it runs, all of them with no
#                            argument
#   SHD_BENCH_PACKAGES       what the benchmark needs beyond its build
SHD_RUN_PACKAGES="cmake g++ make pkg-config libcurl4-openssl-dev libmicrohttpd-dev libcli11-dev"
SHD_RUN_PACKAGES="$SHD_RUN_PACKAGES libxml2-dev"
# The HTTP archive (--har) is written with RapidJSON's streaming writer.
SHD_RUN_PACKAGES="$SHD_RUN_PACKAGES rapidjson-dev"

# A tree configured with its tests (BUILD_TESTING): GoogleTest, pugixml (the
# tests read reports with it), the compiler cache.
SHD_TEST_BUILD_PACKAGES="$SHD_RUN_PACKAGES libgtest-dev libgmock-dev libpugixml-dev ccache"
# What the tests run: python3 with junitparser (the report check), gnuplot
# (--plot's tests and the benchmarks' plots), node-har-validator under node
# (the HAR schema check), bash-completion (the completion test).
SHD_TEST_PACKAGES="$SHD_TEST_BUILD_PACKAGES python3 python3-junitparser gnuplot-nox nodejs node-har-validator"
SHD_TEST_PACKAGES="$SHD_TEST_PACKAGES bash-completion"
# A real HTTP server that no one here wrote, recorded and then replayed by the
# stand-in (the tests stage and the Windows program's end-to-end replay).
SHD_TEST_PACKAGES="$SHD_TEST_PACKAGES haproxy"

SHD_FORMAT_PACKAGES="clang-format"
# The Windows sources are read by clang for the mingw-w64 target, with
# mingw-w64's own headers.
SHD_TIDY_PACKAGES="$SHD_TEST_BUILD_PACKAGES clang clang-tidy python3 g++-mingw-w64-x86-64-posix"
# Debian's chromium, headless, opens the page of a run (--html) in the tests
# stage: its DOM after loading, and a picture of it.
SHD_TESTS_PACKAGES="$SHD_TEST_PACKAGES chromium"
# clang's sanitizer and libFuzzer run-times come with libclang-rt-dev, which
# clang only recommends.
SHD_ASAN_PACKAGES="$SHD_TEST_PACKAGES clang libclang-rt-dev"
SHD_TSAN_PACKAGES="$SHD_TEST_PACKAGES"
SHD_ARM64_PACKAGES="$SHD_TEST_BUILD_PACKAGES clang python3 libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross"
SHD_FUZZ_PACKAGES="$SHD_TEST_BUILD_PACKAGES clang libclang-rt-dev"
# The manual pages (help2man), dpkg-shlibdeps (dpkg-dev), lintian, man-db.
SHD_PACKAGE_PACKAGES="$SHD_TEST_BUILD_PACKAGES help2man dpkg-dev lintian man-db"
# The mingw-w64 cross compilers, Wine, and GoogleTest's sources (libgtest-dev,
# libgmock-dev) built for Windows; python3 with junitparser runs the program's
# end-to-end tests.
SHD_WINDOWS_PACKAGES="$SHD_TEST_BUILD_PACKAGES python3 python3-junitparser haproxy iproute2 util-linux g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64"
# The benchmark (build/bin/shd-bench, which no stage runs) counts system calls
# with strace -c where the kernel refuses perf_event_open.
SHD_BENCH_PACKAGES="strace"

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
