#!/usr/bin/env bash
# Compiles every source of a configured tree for arm64, syntax only, with the
# flags of its native build: nothing in the tree may be tied to x86. Needs the
# tree's compile_commands.json and the arm64 C and C++ headers.
#
#   tools/arm64-check.sh [build dir]     default: build
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/compile_commands.json" ] || { echo "arm64: no $dir/compile_commands.json"; exit 1; }

# The arm64 C library, kernel and C++ headers come from the cross packages.
# Other libraries' headers that Debian keeps under the host's multiarch folder
# (curl's, for one) are the same on every architecture: those folders, and
# only those, are lent to the arm64 pass. Which ones they are is asked of dpkg,
# so no host path is written down here.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
host_include=/usr/include/$(gcc -print-multiarch)
for entry in "$host_include"/*/; do
  entry=${entry%/}
  owners=$(dpkg -S "$entry" 2>/dev/null | sed -n 's/: .*//p' | tr ',' '\n' | sed 's/^ *//; s/:.*//')
  [ -n "$owners" ] || continue
  if ! grep -qE '^(libc6-dev|linux-libc-dev|libstdc\+\+-.*-dev|libgcc-.*-dev|libpython.*)$' <<<"$owners"; then
    ln -s "$entry" "$shim/$(basename "$entry")"
  fi
done

PYTHONPATH=tools /usr/bin/python3 - "$dir/compile_commands.json" "$shim" "$(nproc)" <<'PY'
import concurrent.futures, json, os, subprocess, sys
import checkcache
entries = json.load(open(sys.argv[1]))
shim, jobs = sys.argv[2], int(sys.argv[3])
# A source that compiled before with the same command and the same content of
# every file it includes is not compiled again (tools/checkcache.py).
version = subprocess.run(["clang++", "--version"], capture_output=True, text=True, check=True).stdout
store = checkcache.Store("arm64-syntax", version)

def check(e):
    args = checkcache.compiler_arguments(e)
    keep = [a for a in checkcache.without_output(args) if not a.startswith("-fsanitize")]
    cmd = ["clang++", "--target=aarch64-linux-gnu", "-fsyntax-only", "-idirafter", shim] + keep
    # The shim's folder changes with every run; what it lends does not.
    key = store.key(e["directory"], e["file"], cmd, [a.replace(shim, "@SHIM@") for a in cmd])
    if store.passed_before(key):
        return e["file"], 0, "", True
    r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
    if r.returncode == 0:
        store.remember_pass(key, e["file"])
    return e["file"], r.returncode, r.stderr, False

failed = cached = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, err, from_store in pool.map(check, entries):
        cached += from_store
        if rc != 0:
            failed += 1
            print(name); print(err[:2000])
print(f"arm64: {len(entries) - failed} of {len(entries)} sources compile ({cached} compiled before with the same inputs)")
sys.exit(1 if failed else 0)
PY
