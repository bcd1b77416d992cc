#!/usr/bin/env bash
# Builds everything and runs every test. Exit status: the tests'.
#
#   ./test.sh          the full run: the format check; the tests in build/, each
#                      on its own and then each binary whole in shuffled order;
#                      the tests once more under AddressSanitizer with
#                      UndefinedBehaviorSanitizer (build-asan/) and under
#                      ThreadSanitizer (build-tsan/); an arm64 compile of every
#                      source; each fuzz target for a short fixed time
#   ./test.sh --quick  the format check and the tests in build/ (both ways) only
set -uo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
shd_install_deps $SHD_RUN_PACKAGES $SHD_TEST_PACKAGES || exit 1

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

echo "== format"
if ! clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print); then
  echo "== format: run clang-format -i on the files above"
  status=1
fi

stage "tests" build -DBUILD_TESTING=ON
if [ $status -eq 0 ]; then
  # Each binary whole, in a shuffled order: no test may lean on what an
  # earlier one in the same process left behind.
  echo "== test binaries run whole, shuffled"
  for bin in $(cd build && ctest --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
seen = []
for t in json.load(sys.stdin)["tests"]:
    exe = t["command"][0]
    if exe not in seen:
        seen.append(exe)
print("\n".join(seen))'); do
    if "$bin" --gtest_shuffle --gtest_brief=1 >"build/whole-$(basename "$bin").log" 2>&1; then
      passed=$((passed + 1))
    else
      echo "== $(basename "$bin") failed run whole; see build/whole-$(basename "$bin").log"
      failed=$((failed + 1))
      status=1
    fi
  done
fi
if [ $quick -eq 0 ]; then
  # Instrumented runs check memory and thread safety; the time-outs stay those of the tests.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp print_suppressions=0"
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan -DSHD_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  stage "tests under ThreadSanitizer" build-tsan -DSHD_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  echo "== arm64 compile"
  tools/arm64-check.sh build || status=1
  echo "== fuzzing"
  tools/fuzz.sh || status=1
fi
echo "test.sh: $passed passed, $failed failed"
exit $status
