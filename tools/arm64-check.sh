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

/usr/bin/python3 - "$dir/compile_commands.json" "$shim" "$(nproc)" <<'PY'
import concurrent.futures, json, shlex, subprocess, sys
entries = json.load(open(sys.argv[1]))
shim, jobs = sys.argv[2], int(sys.argv[3])

def check(e):
    args = shlex.split(e["command"])
    # The compiler may come behind a launcher (ccache): the flags start after it.
    while args and not args[0].endswith(("clang++", "clang", "g++", "gcc", "c++", "cc")):
        args = args[1:]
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
    return e["file"], r.returncode, r.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            print(name); print(err[:2000])
print(f"arm64: {len(entries) - failed} of {len(entries)} sources compile")
sys.exit(1 if failed else 0)
PY
