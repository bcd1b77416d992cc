#!/usr/bin/env bash
# Builds everything and runs every test. Exit status: the tests'.
#
#   ./test.sh          the full run: the tests in build/, then once more under
#                      AddressSanitizer with UndefinedBehaviorSanitizer
#                      (build-asan/) and under ThreadSanitizer (build-tsan/),
#                      then each fuzz target for a short fixed time (build-fuzz/)
#   ./test.sh --quick  the tests in build/ only
set -uo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
shd_install_deps || exit 1

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)
status=0
passed=0
failed=0

stage() {  # name, build dir, cmake arguments...
  local name=$1 dir=$2
  shift 2
  echo "== $name"
  if ! shd_build "$dir" "$@"; then
    echo "== $name: build failed"
    status=1
    return
  fi
  local log
  log=$(mktemp)
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs") | tee "$log"; then
    echo "== $name: tests failed"
    status=1
  fi
  # "N% tests passed, F tests failed out of T"
  local line f t
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
}

stage "tests" build
if [ $quick -eq 0 ]; then
  # Instrumented runs check memory and thread safety; the time-outs stay those of the tests.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp print_suppressions=0"
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan -DSHD_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  stage "tests under ThreadSanitizer" build-tsan -DSHD_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  if [ -x tools/fuzz.sh ]; then
    echo "== fuzzing"
    tools/fuzz.sh || status=1
  fi
fi
echo "test.sh: $passed passed, $failed failed"
exit $status
