#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 and checks them: the x64 tests
# under Wine, the program end to end against the Linux build of the same
# sources, the ZIP for Windows users unpacked into an empty folder and run
# from there, and the i686 build checked to be 32-bit (this kernel runs no
# i386 code, so it is not run). Needs the Linux build's shd-harness and
# shd-proxy-standin, which the program's end-to-end tests run beside it.
#
#   tools/windows-check.sh [JUNIT_FILE]    the x64 tests' results go there
#                                          (default build-win64/junit.xml)
#
# Wine runs headless in a prefix inside build-win64/, one server for the whole
# check, stopped at its end for that prefix only. The Windows programs run in
# a network namespace of their own that holds only loopback, Wine's server
# with them (it makes their sockets), so that nothing they do can leave the
# machine.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
prefix=$PWD/build-win64/wineprefix

# Inside the namespace: Wine's server, the x64 tests and the ZIP.
if [ "${1:-}" = --loopback-tests ]; then
  junit=$2
  ip link set lo up || { echo "windows: loopback did not come up in the namespace"; exit 1; }
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  # A server of this prefix left outside the namespace would make the
  # sockets out there.
  # Each step waits for the server it ends (-w): a client that reaches a
  # server on its way out gets "wine client error: recvmsg: Connection reset
  # by peer", as the first test's listing did when the server that made the
  # prefix lingered past the start of the persistent one.
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
  WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null
  tools/wine-run.sh "$prefix" cmd /c exit 0 || { echo "windows: Wine did not start"; exit 1; }
  WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null
  WINEPREFIX=$prefix "$wineserver" -p
  tools/wine-run.sh "$prefix" cmd /c exit 0 || { echo "windows: Wine did not start"; exit 1; }
  trap 'WINEPREFIX=$prefix "$wineserver" -k' EXIT
  status=0
  # Under load Wine itself now and then loses a process: no output at all,
  # or "wine client error: recvmsg: Connection reset by peer" from its
  # server, on a test that passes alone. Such a test runs once more; one that
  # fails twice fails the stage, and the first failure stays in the log.
  (cd build-win64 && ctest --output-on-failure -j "$jobs" --repeat until-pass:2 --output-junit "$junit") </dev/null ||
    status=1
  # The ZIP for Windows users, unpacked into an empty folder, runs from there.
  zip=$(ls build-win64/shd-harness-*-win64.zip 2>/dev/null | head -n 1)
  /usr/bin/python3 tests/windows_program_test.py zip --wine-run tools/wine-run.sh --prefix "$prefix" \
    --zip "$zip" </dev/null || status=1
  exit "$status"
fi

junit=$(realpath -m "${1:-build-win64/junit.xml}")
/usr/bin/python3 tools/departures-check.py || exit 1

[ -x build/bin/shd-harness ] && [ -x build/bin/shd-proxy-standin ] ||
  { echo "windows: build the Linux shd-harness and shd-proxy-standin in build/ first"; exit 1; }

# Configures and builds a preset; the configure's chatter only when it fails.
preset_build() {  # preset name
  local log
  log=$(mktemp)
  cmake --preset "$1" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; return 1; }
  rm -f "$log"
  cmake --build --preset "$1" -j "$jobs"
}

preset_build windows-x64 || exit 1
cmake --build --preset windows-x64 --target package || exit 1

# A user namespace too where the check does not run as root.
if [ "$(id -u)" -eq 0 ]; then isolate=(unshare -n); else isolate=(unshare -rn); fi
status=0
rm -f "$junit"
"${isolate[@]}" "$0" --loopback-tests "$junit" || status=1
[ "$status" -eq 0 ] || exit 1

preset_build windows-x86 || exit 1
for pe in build-win32/bin/*.dll build-win32/bin/*.exe; do
  [ -e "$pe" ] || continue
  i686-w64-mingw32-objdump -f "$pe" | grep -q 'file format pei-i386' || { echo "windows: $pe is not PE32 i386"; exit 1; }
done
echo "windows: the i686 build is PE32 i386; not run here (this kernel runs no 32-bit code)"
