#!/usr/bin/env bash
# Builds and runs every check, stage by stage. Exit status: 0 when every stage
# passed. The last line is "test.sh: N passed, N failed", counting tests.
#
#   ./test.sh                   every stage below, in this order
#   ./test.sh --quick           format and tests only
#   ./test.sh --only tsan       the named stages only (--only asan,fuzz or
#                               --only asan --only fuzz)
#   ./test.sh --list            the stage names
#
# Stages (a stage builds only the targets it runs, each in its own tree):
#   format   clang-format --dry-run over every C++ file
#   tidy     clang-tidy with the root .clang-tidy's checks over every product,
#            test, fuzz and benchmark source (build-clang/, configured only);
#            any finding fails it. A source found clean before with the same
#            inputs (tools/tidy-cached.py) is not checked again. Then clang
#            for the mingw-w64 target over the Windows sources, which g++
#            alone builds: syntax and lock rules over every one, clang-tidy
#            over those only Windows compiles (tools/mingw-clang-check.sh)
#   tests    g++ build (build/, benchmarks included so that they compile);
#            every test in a process of its own, in a random order
#   asan     clang build with AddressSanitizer, UndefinedBehaviorSanitizer and
#            libFuzzer's coverage (build-asan/); each test binary run whole
#            with its tests shuffled
#   tsan     g++ build with ThreadSanitizer (build-tsan/); each test binary
#            run whole, shuffled
#   arm64    every source, fuzz/ and bench/ included, compiled for arm64
#            (syntax only)
#   fuzz     each libFuzzer target (built in build-asan/) for FUZZ_SECONDS
#            (30) times its share in fuzz/CMakeLists.txt, two at a time
#   package  the Debian package from build/, checked by lintian, unpacked into
#            a temporary root and its programs run from there
#   windows  the mingw-w64 cross builds (presets windows-x64, windows-x86):
#            the x64 tests under Wine in a prefix inside build-win64/, the
#            program end to end against the Linux build, the ZIP unpacked and
#            run, the i686 build checked to be 32-bit (this kernel runs no
#            i386 code)
# The clang build (asan) also checks the lock annotations
# (-Werror=thread-safety, -Werror=thread-safety-beta).
# A compiler cache (ccache) is used when installed; CCACHE_BASEDIR lets clones
# in different folders share it.
set -uo pipefail
cd "$(dirname "$0")"

all_stages=(format tidy tests asan tsan arm64 fuzz package windows)
selected=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) selected+=(format tests) ;;
    --only)
      [ $# -ge 2 ] || { echo "test.sh: --only needs stage names: ${all_stages[*]}" >&2; exit 2; }
      IFS=, read -r -a names <<<"$2"
      selected+=("${names[@]}")
      shift
      ;;
    --only=*) IFS=, read -r -a names <<<"${1#--only=}"; selected+=("${names[@]}") ;;
    --list) printf '%s\n' "${all_stages[@]}"; exit 0 ;;
    -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument $1 (see ./test.sh --help)" >&2; exit 2 ;;
  esac
  shift
done
[ ${#selected[@]} -eq 0 ] && selected=("${all_stages[@]}")
for name in "${selected[@]}"; do
  if [[ " ${all_stages[*]} " != *" $name "* ]]; then
    echo "test.sh: no stage '$name'; the stages are: ${all_stages[*]}" >&2
    exit 2
  fi
done

. tools/deps.sh
shd_install_deps $SHD_RUN_PACKAGES $SHD_TEST_PACKAGES || exit 1
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Debug information names the build folder; without this a clone elsewhere
# would miss every cached object.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

jobs=$(nproc)
status=0
passed=0
failed=0
summary=()

# One stage: its name, then the command that runs it. A stage that fails is
# reported and the next one runs all the same.
run_stage() {
  local name=$1 started=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    summary+=("$name: ok, $((SECONDS - started)) s")
  else
    echo "== $name: FAILED"
    summary+=("$name: FAILED, $((SECONDS - started)) s")
    status=1
  fi
}

# Adds a "... P passed, F failed" line's figures to the totals.
count() {  # line
  local p f
  p=$(sed -nE 's/.* ([0-9]+) passed, ([0-9]+) failed.*/\1/p' <<<"$1")
  f=$(sed -nE 's/.* ([0-9]+) passed, ([0-9]+) failed.*/\2/p' <<<"$1")
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
}

stage_format() {
  local files
  mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
  clang-format --dry-run -Werror "${files[@]}" && return 0
  echo "format: run clang-format -i on the files above"
  return 1
}

configure() {  # build dir, cmake arguments...
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DSHD_WERROR=ON "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
}

# Runs ctest in a build tree and adds its "N tests failed out of T" to the
# totals; its status is ctest's.
run_ctest() {  # stage name, build dir, ctest arguments...
  local name=$1 dir=$2 log rc line f t
  shift 2
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure "$@") | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  [ -n "$line" ] || return 1
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  count "$name: $((t - f)) passed, $f failed"
  return "$rc"
}

stage_tests() {
  configure build -DSHD_BENCH=ON || return 1
  cmake --build build -j "$jobs" || return 1
  run_ctest tests build --schedule-random -j "$jobs"
}

# Every source of the tree, fuzz targets and benchmarks included, configured
# only, for its compile_commands.json: clang's, since clang-tidy reads them with
# clang's own front end. The tidy and arm64 stages share it.
configure_every_source() {
  CC=clang CXX=clang++ configure build-clang -DSHD_FUZZ=ON -DSHD_BENCH=ON -DSHD_MANPAGES=OFF
}

stage_tidy() {
  configure_every_source || return 1
  /usr/bin/python3 tools/tidy-cached.py build-clang "$jobs" || return 1
  tools/mingw-clang-check.sh build-clang
}

# The instrumented trees: -O1 keeps the tests quick while asserts stay on;
# line tables are all the debug information a sanitizer report needs, and cost
# far less to build.
clang_configure() {  # build dir, cmake arguments...
  local dir=$1
  shift
  CC=clang CXX=clang++ configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" "$@"
}
gcc_configure() {  # build dir, cmake arguments...
  local dir=$1
  shift
  CC=gcc CXX=g++ configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" "$@"
}

# A build of the tests alone, each binary then run whole and shuffled.
sanitized() {  # compiler (clang or gcc), build dir, cmake arguments...
  local compiler=$1 dir=$2
  shift 2
  "${compiler}_configure" "$dir" "$@" || return 1
  cmake --build "$dir" -j "$jobs" --target shd-tests || return 1
  local out rc
  out=$(mktemp)
  /usr/bin/python3 tools/run-whole.py "$dir" "$jobs" | tee "$out"
  rc=${PIPESTATUS[0]}
  count "$(tail -n 1 "$out")"
  rm -f "$out"
  return "$rc"
}

# The tests under the sanitizers: findings stop the binary at once; the
# time-outs stay those of the tests.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"

stage_asan() { sanitized clang build-asan -DSHD_FUZZ=ON; }
# g++: clang links ThreadSanitizer's own operator new statically, which clashes
# with the counting one that the sink tests define; g++'s run-time is shared.
stage_tsan() { sanitized gcc build-tsan -DSHD_SANITIZE=thread; }

stage_arm64() {
  configure_every_source || return 1
  tools/arm64-check.sh build-clang
}

stage_fuzz() {
  if [ ! -f build-asan/CMakeCache.txt ]; then
    clang_configure build-asan -DSHD_FUZZ=ON || return 1
  fi
  tools/fuzz.sh build-asan
}

stage_package() {
  configure build -DSHD_BENCH=ON || return 1
  tools/package-check.sh build
}

# Configures and builds a preset; the configure's chatter only when it fails.
preset_build() {  # preset name
  local log
  log=$(mktemp)
  cmake --preset "$1" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; return 1; }
  rm -f "$log"
  cmake --build --preset "$1" -j "$jobs"
}

# Wine runs headless in a prefix of its own, one server for the whole stage,
# stopped at its end for that prefix only.
stage_windows() {
  shd_install_deps $SHD_WINDOWS_PACKAGES || return 1
  # The program's end-to-end tests judge shd-harness.exe against the Linux
  # program and run it against the Linux stand-in server: build/, configured
  # as the tests stage configures it, so that the two stages share the tree.
  configure build -DSHD_BENCH=ON || return 1
  cmake --build build -j "$jobs" --target shd-harness shd-proxy-standin || return 1
  preset_build windows-x64 || return 1
  cmake --build --preset windows-x64 --target package || return 1
  local prefix=$PWD/build-win64/wineprefix wineserver rc zip
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  tools/wine-run.sh "$prefix" cmd /c exit 0 || { echo "windows: Wine did not start"; return 1; }
  WINEPREFIX=$prefix "$wineserver" -p
  run_ctest windows build-win64 -j "$jobs" </dev/null
  rc=$?
  # The ZIP for Windows users, unpacked into an empty folder, runs from there.
  zip=$(ls build-win64/shd-harness-*-win64.zip 2>/dev/null | head -n 1)
  /usr/bin/python3 tests/windows_program_test.py zip --wine-run tools/wine-run.sh --prefix "$prefix" \
    --zip "$zip" </dev/null || rc=1
  WINEPREFIX=$prefix "$wineserver" -k
  [ "$rc" -eq 0 ] || return 1

  preset_build windows-x86 || return 1
  local pe
  for pe in build-win32/bin/*.dll build-win32/bin/*.exe; do
    [ -e "$pe" ] || continue
    i686-w64-mingw32-objdump -f "$pe" | grep -q 'file format pei-i386' || { echo "windows: $pe is not PE32 i386"; return 1; }
  done
  echo "windows: the i686 build is PE32 i386; not run here (this kernel runs no 32-bit code)"
}

for name in "${selected[@]}"; do
  run_stage "$name" "stage_$name"
done
echo "== summary"
for line in "${summary[@]}"; do echo "  $line"; done
echo "test.sh: $passed passed, $failed failed"
exit $status
