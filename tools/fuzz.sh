#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on a copy of its seed
# corpus for a fixed time. Exit status: non-zero when the build failed or a
# target crashed; the crash file's path is in the output.
#
#   tools/fuzz.sh                 every target, 30 seconds each (times its
#                                 share in fuzz/CMakeLists.txt), in build-fuzz/
#   tools/fuzz.sh build-asan      in a tree already configured with SHD_FUZZ=ON
#   FUZZ_SECONDS=300 tools/fuzz.sh
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
dir=$(realpath -m "${1:-build-fuzz}")
jobs=$(nproc)

# libFuzzer and the sanitizer run-times come with clang's run-time package,
# which clang only recommends.
. tools/deps.sh
shd_install_deps clang libclang-rt-dev || exit 1

# Only the fuzz targets and what they link are built. A tree that is already
# configured keeps its settings.
mkdir -p "$dir"
if [ ! -f "$dir/CMakeCache.txt" ] && ! CC=clang CXX=clang++ cmake -S . -B "$dir" -DSHD_FUZZ=ON -DSHD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  echo "fuzz: configure failed"
  exit 1
fi
if ! cmake --build "$dir" --target fuzz_all -j "$jobs"; then
  echo "fuzz: build failed"
  exit 1
fi
# "name share" lines: a target runs for share times the budget.
declare -A share=()
targets=()
while read -r name weight; do
  [ -n "$name" ] || continue
  targets+=("$name")
  share[$name]=${weight:-1}
done <"$dir/fuzz_targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 1
fi

# Findings must stop the run at once, whatever the caller's settings.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {  # name: its output in $dir/fuzz-logs/<name>.log, its exit status in <name>.rc
  local name=$1
  local work=$dir/fuzz-work/$name artifacts=$dir/fuzz-artifacts/$name/
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  "$dir/bin/$name" "$work" "${dict[@]}" -max_total_time="$((seconds * ${share[$name]}))" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$dir/fuzz-logs/$name.log" 2>&1
  echo $? >"$dir/fuzz-logs/$name.rc"
}

# Targets run side by side, as many at a time as there are cores, the
# longest first, so that the short ones share the other cores meanwhile.
mapfile -t targets < <(for name in "${targets[@]}"; do echo "${share[$name]} $name"; done | sort -k1,1nr -s | cut -d' ' -f2)
rm -rf "$dir/fuzz-logs"
mkdir -p "$dir/fuzz-logs"
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzz: $name for $((seconds * ${share[$name]}))s"
  run_target "$name" &
  running=$((running + 1))
done
wait

status=0
summary=()
for name in "${targets[@]}"; do
  log=$dir/fuzz-logs/$name.log
  rc=$(cat "$dir/fuzz-logs/$name.rc" 2>/dev/null || echo 1)
  # The final statistics; failing those, the last "#N" status line.
  inputs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  [ -z "$inputs" ] && inputs=$(sed -n 's/^#\([0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "== $name failed (exit $rc):"
    tail -n 40 "$log"
    sed -n 's/.*Test unit written to \(.*\)/crash file: \1/p' "$log" | sort -u
    summary+=("$name: ${inputs:-0} inputs, FAILED (see $log)")
  else
    summary+=("$name: ${inputs:-0} inputs")
  fi
done
for line in "${summary[@]}"; do echo "$line"; done
exit $status
