#!/usr/bin/env bash
# clang over the Windows sources, which the Windows build compiles with g++
# alone: syntax and lock rules (-Wthread-safety -Wthread-safety-beta, warnings
# as errors) for x86_64-w64-mingw32 over every source of the Windows tree,
# then clang-tidy over the sources only Windows compiles
# (tools/mingw-clang-check.py). The tree is configured only, for its
# compile_commands.json. Needs mingw-w64's g++ (for its headers) and clang.
#
#   tools/mingw-clang-check.sh [native build dir]    default: build-clang
set -uo pipefail
cd "$(dirname "$0")/.."
native=${1:-build-clang}
dir=build-mingw-clang
[ -f "$native/compile_commands.json" ] || { echo "mingw: no $native/compile_commands.json"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -S . -B "$dir" --toolchain cmake/toolchain-mingw-x86_64.cmake -DBUILD_TESTING=ON -DSHD_WERROR=ON >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
PYTHONPATH=tools /usr/bin/python3 tools/mingw-clang-check.py "$dir" "$native" "$(nproc)"
