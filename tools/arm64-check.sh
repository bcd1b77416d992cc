#!/usr/bin/env bash
# Compiles every source of the tree for arm64, syntax only, with the flags of
# the native build: nothing in the tree may be tied to x86. Needs a configured
# build directory (compile_commands.json) and the arm64 C and C++ headers.
#
#   tools/arm64-check.sh [build dir]     default: build
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/compile_commands.json" ] || { echo "arm64: no $dir/compile_commands.json"; exit 1; }

# Library headers that Debian keeps under the host's multiarch folder are the
# same on every architecture; only those folders are lent to the arm64 pass.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/x86_64-linux-gnu/curl "$shim/curl"

/usr/bin/python3 - "$dir/compile_commands.json" "$shim" <<'PY'
import json, shlex, subprocess, sys
entries = json.load(open(sys.argv[1]))
shim = sys.argv[2]
failed = 0
for e in entries:
    args = shlex.split(e["command"])
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize"):
            continue
        keep.append(a)
    cmd = ["clang++", "--target=aarch64-linux-gnu", "-fsyntax-only", "-idirafter", shim] + keep
    r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
    if r.returncode != 0:
        failed += 1
        print(e["file"]); print(r.stderr[:2000])
print(f"arm64: {len(entries) - failed} of {len(entries)} sources compile")
sys.exit(1 if failed else 0)
PY
