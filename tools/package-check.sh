#!/usr/bin/env bash
# Makes the Debian package from a build tree and checks it: lintian finds no
# error and no hardening tag, the user's guide's links all lead to files in
# the package, and the programs run from the package unpacked into a temporary root
# (not from the build tree): versions, help, manual pages, and the harness's
# default test cases against the stand-in.
#
#   tools/package-check.sh [build dir]     default: build
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build}")

cmake --build "$dir" -j "$(nproc)" --target package || { echo "package: build failed"; exit 1; }
deb=$(ls -t "$dir"/shd-harness_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "package: no .deb in $dir"; exit 1; }
echo "package: $deb"
dpkg-deb --field "$deb"

status=0
fail() { echo "package: $*"; status=1; }

# Errors fail the stage, and so does any hardening tag, info ones included
# (the ELF files are built fortified, with full RELRO); the rest is shown for
# a person to judge.
findings=$(lintian --fail-on error -I "$deb") || fail "lintian found errors"
[ -n "$findings" ] && echo "$findings"
if grep -q 'hardening-' <<<"$findings"; then
  fail "lintian finds ELF files that are not hardened"
fi

root=$(mktemp -d)
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin
dpkg-deb --contents "$deb" | awk '{print $NF}'

# The programs must take their libraries from the package, never from a build
# tree or the system's library folders.
for program in shd-harness shd-proxy-standin; do
  [ -x "$bin/$program" ] || { fail "no $program in the package"; continue; }
  libs=$(ldd "$bin/$program")
  if grep -q 'not found' <<<"$libs" || grep -E 'lib(port|zrcommon)\.so' <<<"$libs" | grep -vq "$root"; then
    echo "$libs"
    fail "$program does not find its libraries in the package"
  fi
done

# An empty or relative search path entry means the working folder, where a
# planted library would be loaded: every entry is absolute or at $ORIGIN.
while IFS= read -r file; do
  runpath=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ -n "$runpath" ] || continue
  IFS=: read -r -a entries <<<"$runpath:"
  for entry in "${entries[@]}"; do
    [[ $entry == /* || $entry == '$ORIGIN'* ]] || { fail "${file#"$root"} has the search path '$runpath'"; break; }
  done
done < <(find "$root" -type f \( -path '*/bin/*' -o -name '*.so*' \))

version=$("$bin/shd-harness" --version) || fail "shd-harness --version failed"
[[ $version == "shd-harness $(dpkg-deb -f "$deb" Version)" ]] || fail "shd-harness --version says '$version'"
usage=$("$bin/shd-proxy-standin" --help 2>&1)
grep -q '^Usage: shd-proxy-standin' <<<"$usage" || fail "shd-proxy-standin --help printed no usage"

# The pages render without complaint and hold what the help holds.
for page in shd-harness shd-proxy-standin; do
  file=$root/usr/share/man/man1/$page.1.gz
  [ -f "$file" ] || { fail "no manual page $page.1.gz"; continue; }
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
done
for option in $("$bin/shd-harness" --help | grep -oE '^ +--[a-z-]+' | tr -d ' '); do
  MANWIDTH=200 man -l "$root/usr/share/man/man1/shd-harness.1.gz" 2>/dev/null | grep -q -- "$option" ||
    fail "shd-harness.1 lacks $option"
done

# The user's guide stands in for the developers' README, and every link in it
# leads to a file of the package.
doc=$root/usr/share/doc/shd-harness
[ -f "$doc/user-guide.md" ] || fail "no user's guide in the package"
[ ! -e "$doc/README.md" ] || fail "the package holds the developers' README.md"
[ ! -f "$doc/user-guide.md" ] || python3 tools/doc-links.py "$doc/user-guide.md" || fail "the user's guide has links the package does not hold"

# The bash completion lies where the bash-completion package loads it from.
[ -f "$root/usr/share/bash-completion/completions/shd-harness" ] || fail "no bash completion shd-harness in the package"
[ -f "$root/usr/share/bash-completion/completions/shd-proxy-standin" ] ||
  fail "no bash completion shd-proxy-standin in the package"

# The installed harness, end to end, against the installed stand-in.
out=$root/standin.out
"$bin/shd-proxy-standin" >"$out" &
standin_pid=$!
address=""
for _ in $(seq 1 100); do
  address=$(sed -n 's/^listening on //p' "$out")
  [ -n "$address" ] && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$address" ]; then
  fail "the installed stand-in did not start"
else
  (cd "$root" && no_proxy=127.0.0.1 SHD_PROXY_HOST=$address SHD_TEST_SERVER=$address SHD_MEMORY_LOG=$root/test.txt \
    "$bin/shd-harness" </dev/null >"$root/harness.out" 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 30 "$root/harness.out"
    fail "the installed harness ended with status $rc"
  else
    echo "package: the installed harness passed: $(grep -c 'testcase OK' "$root/harness.out") verdicts OK"
  fi
fi
[ $status -eq 0 ] && echo "package: ok"
exit $status
