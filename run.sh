#!/usr/bin/env bash
# Builds the harness and runs it end to end. Unless SHD_PROXY_HOST and
# SHD_TEST_SERVER are set, both point at a stand-in game proxy server on a free
# loopback port, started here and stopped on the way out.
#
#   ./run.sh --replay FILE.har [--replay-timing] [--replay-strict]
#            [--replay-ignore-query NAME]... [harness options]
#
# runs the harness against the stand-in replaying an archive that --har wrote
# (whatever SHD_PROXY_HOST and SHD_TEST_SERVER say): the recorded run again.
# Standard output is the harness's alone: the build's lines go to standard
# error. Paths (--replay, --har, --report, --plot, --html, --memory-log) are taken from
# the folder the script was called from.
# Exit status: the harness's (0 every test case passed, 1 one failed, 2 it could
# not run as configured, 128+n when signal n ended the run); 2 also when the
# stand-in refuses the archive; 1 when the harness passed but a strict replay
# was not exact.
set -euo pipefail
invoked_from=$PWD
cd "$(dirname "$0")"

usage() {
  cat <<'TEXT'
Usage: ./run.sh [--replay FILE.har [--replay-timing] [--replay-strict] [--replay-ignore-query NAME]...]
                [harness options]
Builds the harness and the stand-in game proxy server (the build's lines go to standard error),
starts the stand-in on a free loopback port unless SHD_PROXY_HOST and SHD_TEST_SERVER are set,
and runs the harness against it with the options given. Paths are taken from the folder run.sh
was called from.
  --replay FILE.har      the stand-in serves this archive (as --har wrote it), whatever the two
                         addresses say: the recorded run again
  --replay-timing        replayed answers wait as long as the recorded server did
  --replay-strict        the stand-in names the requests it could not match and the entries it
                         never served; exit status 1 when the harness passed but a request
                         matched no entry
  --replay-ignore-query NAME  match requests leaving out the query parameter NAME (repeatable)
  --help                 this text, then the harness's

TEXT
}

# The build's lines are not the harness's output.
. tools/deps.sh
shd_install_deps $SHD_RUN_PACKAGES >&2 || exit 1
shd_build build -DBUILD_TESTING=OFF -- shd-harness shd-proxy-standin >&2

# A relative path names a file in the folder the script was called from.
from_caller() {
  case "$1" in
    /* | '') printf '%s' "$1" ;;
    *) printf '%s/%s' "$invoked_from" "$1" ;;
  esac
}
# The replay options are the stand-in's; the rest go on to the harness, their
# paths made absolute.
replay=()
replay_strict=""
harness_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h)
      usage
      exec build/bin/shd-harness --help
      ;;
    --replay | --replay-ignore-query)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        [ "$1" = --replay ] && echo "run.sh: --replay needs an archive (FILE.har)" >&2
        [ "$1" = --replay-ignore-query ] && echo "run.sh: --replay-ignore-query needs a query parameter's name" >&2
        exit 2
      fi
      if [ "$1" = --replay ]; then
        replay+=(--replay "$(from_caller "$2")")
      else
        replay+=("$1" "$2")
      fi
      shift 2
      ;;
    --replay=* | --replay-ignore-query=*)
      name=${1%%=*}
      value=${1#*=}
      if [ -z "$value" ]; then
        [ "$name" = --replay ] && echo "run.sh: --replay needs an archive (FILE.har)" >&2
        [ "$name" = --replay-ignore-query ] && echo "run.sh: --replay-ignore-query needs a query parameter's name" >&2
        exit 2
      fi
      [ "$name" = --replay ] && value=$(from_caller "$value")
      replay+=("$name" "$value")
      shift
      ;;
    --replay-timing)
      replay+=(--replay-timing)
      shift
      ;;
    --replay-strict)
      replay+=(--replay-strict)
      replay_strict=1
      shift
      ;;
    --har | --report | --plot | --html | --memory-log)
      if [ $# -lt 2 ]; then
        harness_args+=("$1")  # the harness says what is missing
        shift
      else
        harness_args+=("$1" "$(from_caller "$2")")
        shift 2
      fi
      ;;
    --har=* | --report=* | --plot=* | --html=* | --memory-log=*)
      harness_args+=("${1%%=*}=$(from_caller "${1#*=}")")
      shift
      ;;
    --)
      harness_args+=("$@")
      break
      ;;
    *)
      harness_args+=("$1")
      shift
      ;;
  esac
done
if [ -n "$replay_strict" ] && ! printf '%s\n' "${replay[@]}" | grep -qx -- --replay; then
  echo "run.sh: --replay-strict needs --replay" >&2
  exit 2
fi

standin_pid=""
standin_out=""
standin_status=0
stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null && standin_status=0 || standin_status=$?
    standin_pid=""
  fi
  if [ -n "$standin_out" ]; then
    rm -f "$standin_out"
    standin_out=""
  fi
}
trap stop_standin EXIT

if [ ${#replay[@]} -gt 0 ] && [ -n "${SHD_PROXY_HOST:-}${SHD_TEST_SERVER:-}" ]; then
  echo "run.sh: replaying: SHD_PROXY_HOST and SHD_TEST_SERVER point at the stand-in" >&2
  unset SHD_PROXY_HOST SHD_TEST_SERVER
fi
if [ -z "${SHD_PROXY_HOST:-}" ] || [ -z "${SHD_TEST_SERVER:-}" ]; then
  standin_out=$(mktemp)
  build/bin/shd-proxy-standin ${replay[@]+"${replay[@]}"} >"$standin_out" &
  standin_pid=$!
  address=""
  # An archive is read whole before the stand-in listens: a large one takes
  # some seconds.
  for _ in $(seq 1 600); do
    address=$(sed -n 's/^listening on //p' "$standin_out")
    [ -n "$address" ] && break
    if ! kill -0 "$standin_pid" 2>/dev/null; then
      status=0
      wait "$standin_pid" || status=$?
      standin_pid=""
      echo "run.sh: the stand-in game proxy server did not start" >&2
      # A refused archive or option is a run that could not go as configured.
      [ "$status" -eq 2 ] && exit 2
      exit 1
    fi
    sleep 0.1
  done
  if [ -z "$address" ]; then
    echo "run.sh: the stand-in game proxy server did not report its port" >&2
    exit 1
  fi
  export SHD_PROXY_HOST="${SHD_PROXY_HOST:-$address}"
  export SHD_TEST_SERVER="${SHD_TEST_SERVER:-$address}"
  # The stand-in is on loopback: a configured HTTP proxy must not carry it.
  export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
  export NO_PROXY="$no_proxy"
fi

# Arguments go on to the harness (./run.sh --filter 'download.*'); options
# given there override the addresses set above. The harness runs in the
# background so that this script can pass on a signal that ends the run:
# the harness then writes its report and ends as the signal says, and the
# stand-in goes with this script. Standard input is handed on explicitly, as
# a background command would otherwise read /dev/null and never wait for a key.
harness_pid=""
forward() {
  trap - "$1"
  if [ -n "$harness_pid" ]; then
    kill -s "$1" "$harness_pid" 2>/dev/null || true
  fi
}
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP
build/bin/shd-harness ${harness_args[@]+"${harness_args[@]}"} <&0 &
harness_pid=$!
status=0
# A trapped signal ends the first wait early; the harness is waited for to its end.
while true; do
  wait "$harness_pid" && status=0 || status=$?
  kill -0 "$harness_pid" 2>/dev/null || break
done
# A strict stand-in says at its end what the run did not match or use, and
# ends with 1 when a request matched no entry: a passed run was then no exact
# replay.
stop_standin
if [ -n "$replay_strict" ] && [ "$status" -eq 0 ] && [ "$standin_status" -eq 1 ]; then
  status=1
fi
exit "$status"
