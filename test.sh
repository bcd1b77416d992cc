#!/usr/bin/env bash
# Builds and runs the checks, stage by stage; `./test.sh --help` shows the
# usage and the stages (from the table below, which the README quotes).
# Exit status: 0 when every stage passed. The last line is
# "test.sh: N passed, N failed", counting tests over every stage.
set -uo pipefail
cd "$(dirname "$0")"

# The stages, in the order of a full run: name, then what it does. --help and
# --list are made from this table; the format stage checks that the README
# quotes --help as it is. Each stage installs only what it needs
# (SHD_<STAGE>_PACKAGES in tools/deps.sh) and builds only the targets it runs,
# in a tree of its own.
stage_table=(
  format "clang-format --dry-run -Werror over every C++ file; the README's quote of this help checked against it"
  tidy "clang-tidy with the root .clang-tidy's checks over every product, test, fuzz and benchmark source (build-clang/, configured only); any finding fails it. A source found clean before with the same inputs is not checked again (tools/tidy-cached.py; SHD_CHECK_CACHE=off checks all). Then clang for the mingw-w64 target over the Windows sources, which g++ alone builds: syntax and the lock rules over every one, clang-tidy over those only Windows compiles (tools/mingw-clang-check.sh)"
  tests "g++ build (build/, benchmarks included so that they compile); every test in a process of its own, in a random order"
  asan "clang build with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage (build-asan/), the lock annotations checked (-Werror=thread-safety, -Werror=thread-safety-beta); each test binary run whole with its tests shuffled (tools/run-whole.py)"
  tsan "g++ build with ThreadSanitizer (build-tsan/); each test binary run whole, shuffled"
  arm64 "every source, fuzz/ and bench/ included, compiled for arm64 with its native flags, syntax only (tools/arm64-check.py); a source that compiled before with the same inputs is skipped"
  fuzz "each libFuzzer target (built in build-asan/) for FUZZ_SECONDS (30) times its share in fuzz/CMakeLists.txt, two at a time (tools/fuzz.sh)"
  package "the Debian package from build/, checked by lintian, unpacked into a temporary root and its programs run from there (tools/package-check.sh)"
  windows "the mingw-w64 cross builds (presets windows-x64, windows-x86): the x64 tests under Wine in a prefix inside build-win64/, the program end to end against the Linux build, the ZIP unpacked and run, the i686 build checked to be 32-bit (tools/windows-check.sh)"
)
all_stages=()
for ((i = 0; i < ${#stage_table[@]}; i += 2)); do all_stages+=("${stage_table[i]}"); done

usage() {
  local i
  cat <<'EOF'
./test.sh                   every stage below, in this order
./test.sh --quick           format and tests only
./test.sh --only tsan       the named stages only (--only asan,fuzz or
                            --only asan --only fuzz)
./test.sh --list            the stage names
./test.sh --help            this text

A stage that fails is reported and the next one runs all the same. The last
line is "test.sh: N passed, N failed", tests counted over every stage from
the runners' JUnit reports (a skipped test is neither); before it, one line
per stage with its verdict and time.

Stages:
EOF
  for ((i = 0; i < ${#stage_table[@]}; i += 2)); do
    fold -s -w 66 <<<"${stage_table[i + 1]}" | sed 's/ *$//' |
      sed "1s/^/  $(printf '%-8s' "${stage_table[i]}") /; 2,\$s/^/           /"
  done
}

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
    -h | --help) usage; exit 0 ;;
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

# What the selected stages need, and no more.
. tools/deps.sh
packages=()
for name in "${selected[@]}"; do
  list=SHD_${name^^}_PACKAGES
  read -r -a more <<<"${!list}"
  packages+=("${more[@]}")
done
shd_install_deps "${packages[@]}" || exit 1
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

# Adds the tests of a stage's JUnit reports to the totals; a report that is
# missing counts as a failure (tools/junit-totals.py).
count() {  # stage name, JUnit report...
  local name=$1 line p f
  shift
  line=$(/usr/bin/python3 tools/junit-totals.py "$@")
  echo "$name: $line"
  read -r p _ f _ <<<"$line"
  passed=$((passed + p))
  failed=$((failed + f))
}

# The README's block after the line "<!-- ./test.sh --help -->".
readme_help() {
  awk '/^<!-- \.\/test\.sh --help -->$/ { found = 1; next }
       found && /^```/ { if (inside) exit; inside = 1; next }
       found && inside' README.md
}

stage_format() {
  local files rc=0
  mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
  clang-format --dry-run -Werror "${files[@]}" || { echo "format: run clang-format -i on the files above"; rc=1; }
  diff -u <(readme_help) <(usage) || { echo "format: the README quotes ./test.sh --help otherwise (the lines with + are the help's)"; rc=1; }
  return "$rc"
}

configure() {  # build dir, cmake arguments...
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DSHD_WERROR=ON "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
}

stage_tests() {
  local junit=$PWD/build/ctest-junit.xml rc=0
  configure build -DSHD_BENCH=ON || return 1
  cmake --build build -j "$jobs" || return 1
  rm -f "$junit"
  (cd build && ctest --output-on-failure --schedule-random -j "$jobs" --output-junit "$junit") || rc=1
  count tests "$junit"
  return "$rc"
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
  local rc=0
  rm -f "$dir/whole-logs/junit.xml"
  /usr/bin/python3 tools/run-whole.py "$dir" "$jobs" || rc=1
  count "$(basename "$dir")" "$dir/whole-logs/junit.xml"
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
  /usr/bin/python3 tools/arm64-check.py build-clang "$jobs"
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

# The Windows builds are judged against the Linux program and run against the
# Linux stand-in server: build/, configured as the tests stage configures it,
# so that the two stages share the tree.
stage_windows() {
  local junit=$PWD/build-win64/junit.xml rc=0
  configure build -DSHD_BENCH=ON || return 1
  cmake --build build -j "$jobs" --target shd-harness shd-proxy-standin || return 1
  rm -f "$junit"
  tools/windows-check.sh "$junit" || rc=1
  count windows "$junit"
  return "$rc"
}

for name in "${selected[@]}"; do
  run_stage "$name" "stage_$name"
done
echo "== summary"
for line in "${summary[@]}"; do echo "  $line"; done
echo "test.sh: $passed passed, $failed failed"
exit $status
