#!/usr/bin/env bash
# Builds everything into build/ and runs every test. Exit status: the tests'.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
shd_install_deps || exit 1
shd_build build
cd build
ctest --output-on-failure -j "$(nproc)"
