#!/bin/sh
# Runs a Windows program under Wine, headless, in a prefix of its own:
#   tools/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is made on first use (about 11 s). With no display a message box
# would return at once and lose its text, with one it would block for ever:
# the programs show none unless standard input is a console.
prefix=$1
shift
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  "$wine" wineboot --init >/dev/null 2>&1 || exit 1
fi
exec "$wine" "$@"
