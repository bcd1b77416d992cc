#!/usr/bin/env bash
# Builds the harness and runs it end to end. Unless SHD_PROXY_HOST and
# SHD_TEST_SERVER are set, both point at a stand-in game proxy server on a free
# loopback port, started here and stopped on the way out.
#
#   ./run.sh --replay FILE.har [--replay-timing] [harness options]
#
# runs the harness against the stand-in replaying an archive that --har wrote
# (whatever SHD_PROXY_HOST and SHD_TEST_SERVER say): the recorded run again.
# Exit status: the harness's (0 every test case passed, 1 one failed, 2 it could
# not run as configured, 128+n when signal n ended the run); 2 also when the
# stand-in refuses the archive.
set -euo pipefail
invoked_from=$PWD
cd "$(dirname "$0")"
. tools/deps.sh
shd_install_deps $SHD_RUN_PACKAGES || exit 1
shd_build build -DBUILD_TESTING=OFF -- shd-harness shd-proxy-standin

# The replay options are the stand-in's; the rest go on to the harness. The
# archive's path is taken from where the script was called.
replay=()
archive_path() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$invoked_from" "$1" ;;
  esac
}
harness_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --replay)
      if [ $# -lt 2 ]; then
        echo "run.sh: --replay needs an archive (FILE.har)" >&2
        exit 2
      fi
      replay+=(--replay "$(archive_path "$2")")
      shift 2
      ;;
    --replay=*)
      replay+=(--replay "$(archive_path "${1#--replay=}")")
      shift
      ;;
    --replay-timing)
      replay+=(--replay-timing)
      shift
      ;;
    *)
      harness_args+=("$1")
      shift
      ;;
  esac
done

standin_pid=""
standin_out=""
stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  if [ -n "$standin_out" ]; then
    rm -f "$standin_out"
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
exit "$status"
