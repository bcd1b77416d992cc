#!/usr/bin/env bash
# Builds the harness and runs it end to end.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
shd_install_deps || exit 1
shd_build build
