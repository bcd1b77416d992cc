#!/bin/sh
# Runs a program's --help or --version for help2man, which reads whatever this
# prints:
# - a usage line is "Usage:", the spelling help2man takes for a synopsis;
# - each settings line of the help ("  SHD_PROXY_HOST (--proxy-host): ...",
#   "  http_proxy, no_proxy: ...") is a paragraph of its own, which help2man
#   would otherwise run together.
#
#   help-for-man.sh PROGRAM ARGUMENTS...
program=$1
shift
out=$("$program" "$@")
status=$?
printf '%s\n' "$out" | awk '{ sub(/^usage:/, "Usage:") } /^  [A-Za-z]/ { print ""; print; print ""; next } { print }'
exit "$status"
