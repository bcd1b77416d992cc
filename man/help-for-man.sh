#!/bin/sh
# Runs a program's --help or --version for help2man, which reads whatever this
# prints:
# - standard error joins standard output, since the stand-in prints its usage
#   there;
# - a usage status (2) after --help counts as success, as help2man requires;
#   the stand-in ends its help that way;
# - a usage line is "Usage:", the spelling help2man takes for a synopsis;
# - each settings line of the help ("  SHD_PROXY_HOST (--proxy-host): ...") is
#   a paragraph of its own, which help2man would otherwise run together.
#
#   help-for-man.sh PROGRAM ARGUMENTS...
program=$1
shift
out=$("$program" "$@" 2>&1)
status=$?
if [ "${1:-}" = "--help" ] && [ "$status" -eq 2 ]; then
  status=0
fi
printf '%s\n' "$out" | awk '{ sub(/^usage:/, "Usage:") } /^  [A-Z]/ { print ""; print; print ""; next } { print }'
exit "$status"
