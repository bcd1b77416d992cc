#!/usr/bin/python3
"""The Windows program (shd-harness.exe) under Wine, end to end, against
servers on loopback, judged against the Linux build of the same sources.

    windows_program_test.py CASE --wine-run tools/wine-run.sh --prefix PREFIX
        --exe shd-harness.exe --linux-harness build/bin/shd-harness
        --standin build/bin/shd-proxy-standin [--zip FILE]

Cases:
  transcript    the four default test cases against the stand-in: exit 0 and
                standard output line for line the Linux program's
  server-error  a server that answers 500: the same verdicts and exit
                status (1) as the Linux program, and its standard output
  report        --report against the stand-in, the 500 server and a server
                that never answers (--timeout 1 --repeat 2): a JUnit report
                that junitparser reads, with the verdicts and the printed
                text of the Linux program's report (passed, failed, skipped;
                nicknames that are markup read back as sent)
  replay        the Linux program's archive (--har) of a run against HAProxy
                (the room, and a 500 answer) replayed by the Linux stand-in
                (--replay) after HAProxy has stopped: the Windows program's
                exit status, standard output, reason lines and summary are
                the recorded run's
  closed-pipe   standard output a pipe whose reader has gone (--list, --help
                and a passing run): exit 0 and no write error, as on Linux
  unfinished    roomlist.0 against a server that sends the status line and
                the three room headers, then closes or resets before the
                blank line: Failed with its reason and exit 1 as on Linux,
                and the HTTP archive's entry carries the error
  defaults      --help names the Windows defaults (the system's proxy
                configuration, c:\\test.txt), and download.4 without
                SHD_MEMORY_LOG writes its 1000 timings there, CR LF
  max-time      roomlist.0 against a server that trickles header lines:
                --max-time 2 ends it with 12002 as SHD_REQUEST_TIMEOUT_MS=2000
                does, and wins over the variable, with the Linux program's
                standard output
  verbose       roomlist.0 against a server that trickles header lines,
                with --verbose --max-time 2: on both systems the request, the
                status line and the lines that came, each under the test
                case's name, stand before the 12002 error line, and the trace
                ends before the summary
  zip           the ZIP for Windows users unpacked into an empty folder runs
                from there (--help, --list), and its user's guide links only
                files that the ZIP holds
  answers       roomlist.0 against one raw answer (--answer NAME: a room of
                U+00A0 and null, a header block over 256 KiB whole or cut, a
                cut redirect, a chunked kept-alive hop then a cut answer, a
                socket reused after a close-delimited 302, a Location and room
                values between tabs with folded lines and a 5 KB nickname, a
                trickle of header lines, endless 302s) with a 3 s deadline: both programs give
                the same exit status and standard output, each within 30 s
  html          --html after a run with a 500 and a silent server: a page that
                testing/html_page_check.py finds sound (complete, fetching
                nothing), with the Linux program's verdict rows and reasons,
                exchange statuses, judged status line and exit status
  ctrl-break    Ctrl-Break in mid-run, sent by ctrl_break_helper.exe (--helper)
                to the program's own process group while a server holds its
                answer: exit status 143, a complete report with the running
                test case interrupted by SIGTERM and the rest skipped, and
                the summary line

Nothing here reaches beyond 127.0.0.1. The Linux stand-in server is a Linux
program; the Windows program reaches it over loopback like any other.
"""

import argparse
import http.server
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import junitparser

# Nothing is written into the source tree by the import.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "testing"))
import html_page_check  # noqa: E402  (beside the tests, not installed)

RUN_LIMIT_S = 300  # a hung run fails the case rather than the whole stage


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


# The exit status that ctest takes for a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIPPED)


def windows_path(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def masked(text):
    """What legitimately differs between two runs: the server's clock (the
    CurTime header, printed as "CurTime:N" and as the line after
    "key:CurTime") and the run's duration; and line ends."""
    lines = text.replace("\r\n", "\n").split("\n")
    out = []
    for i, line in enumerate(lines):
        if line.startswith("CurTime:") or (i > 0 and lines[i - 1] == "key:CurTime" and line.startswith("value:")):
            line = re.sub(r"\d+", "N", line)
        out.append(re.sub(r"[0-9]+\.[0-9]{3} s$", "T s", line))
    return out


class Runner:
    def __init__(self, args, work):
        self.args = args
        self.work = Path(work)
        self.empty_input = self.work / "empty-input"
        self.empty_input.write_bytes(b"")
        self.settings = {}  # further SHD_ settings of every run

    def environment(self, address, memory_log):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHD_") and k.lower() != "no_proxy"}
        env.update({"SHD_PROXY_HOST": address, "SHD_TEST_SERVER": address, "SHD_MEMORY_LOG": memory_log,
                    "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"})
        env.update(self.settings)
        return env

    def run(self, command, env, cwd=None):
        # Standard input is an empty file: nobody is there to press a key or
        # answer a box, and the program must see that.
        with open(self.empty_input, "rb") as stdin:
            try:
                done = subprocess.run(command, stdin=stdin, capture_output=True, env=env, cwd=cwd,
                                      timeout=RUN_LIMIT_S)
            except subprocess.TimeoutExpired:
                fail("%s did not end within %d s" % (command, RUN_LIMIT_S))
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def windows(self, address, extra=(), name="win"):
        memory_log = windows_path(self.work / (name + "-memory.txt"))
        return self.run([self.args.wine_run, self.args.prefix, self.args.exe, *extra],
                        self.environment(address, memory_log))

    def linux(self, address, extra=(), name="linux"):
        memory_log = str(self.work / (name + "-memory.txt"))
        return self.run([self.args.linux_harness, *extra], self.environment(address, memory_log))


class StandIn:
    """The Linux stand-in game proxy server on a free loopback port."""

    def __init__(self, path, options=()):
        if not os.access(path, os.X_OK):
            fail(path + " is missing: the stage builds the Linux tree (build/) first")
        self.process = subprocess.Popen([path, *options], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        text=True)
        line = self.process.stdout.readline()
        match = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
        if not match:
            self.process.kill()
            fail("the stand-in did not say where it listens: " + repr(line))
        self.address = match.group(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)


class ServerError:
    """Any request is answered 500, on a free loopback port."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()

        # The program sends its verb as "Get"; http.server dispatches on the exact text.
        do_Get = do_HEAD = do_POST = do_GET

        def log_message(self, *args):
            pass

    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class Silent:
    """A loopback port whose connections are taken by the system and never
    answered: nothing accepts them."""

    def __enter__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.address = "127.0.0.1:%d" % self.socket.getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.socket.close()


def expect_same_output(what, windows, linux):
    got, want = masked(windows), masked(linux)
    if got != want:
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else "<missing>"
            w = want[i] if i < len(want) else "<missing>"
            if g != w:
                fail("%s: line %d: Windows '%s', Linux '%s'" % (what, i + 1, g, w))
    print("%s: %d lines the same" % (what, len(got)))


def case_transcript(runner, args):
    with StandIn(args.standin) as standin:
        rc_win, out_win, err_win = runner.windows(standin.address)
        rc_lin, out_lin, _ = runner.linux(standin.address)
    if rc_lin != 0:
        fail("the Linux program exited with %d against the stand-in" % rc_lin)
    if rc_win != 0:
        fail("exit status %d, not 0; standard error:\n%s" % (rc_win, err_win))
    if out_win.count("testcase OK") != 4 or "testcase Failed" in out_win:
        fail("not four 'testcase OK':\n" + out_win)
    expect_same_output("standard output", out_win, out_lin)
    if not re.search(r"shd-harness: 4 test cases run: 4 OK, 0 Failed, 0 skipped, [0-9]+\.[0-9]{3} s\r?\n$", err_win):
        fail("standard error is not the summary alone:\n" + err_win)


def case_server_error(runner, args):
    with ServerError() as server:
        rc_win, out_win, err_win = runner.windows(server.address)
        rc_lin, out_lin, _ = runner.linux(server.address)
    if rc_win != 1 or rc_lin != 1:
        fail("exit status %d on Windows, %d on Linux, not 1; standard error:\n%s" % (rc_win, rc_lin, err_win))
    if "testcase Failed" not in out_win:
        fail("no 'testcase Failed':\n" + out_win)
    expect_same_output("standard output", out_win, out_lin)


HAPROXY = "/usr/sbin/haproxy"
HAPROXY_ROOM = ("http-request return status 200 hdr Result-Num 3 hdr Result-Uin-List 10001+10002+10003 "
                "hdr Result-Nick-List 'alice\"bob\"\u5c0f\u660e' hdr Result-RoomType 1 hdr Result-RoomID 0 "
                "hdr Result-GroupID 1 hdr Result-nextRequestTime 30 hdr User-ReturnCode 0 hdr CurTime %[date]")


class Haproxy:
    """HAProxy, a real HTTP server, on a free loopback port, answering every
    request as the rule says."""

    def __init__(self, work, rule):
        self.work = Path(work)
        self.rule = rule

    def __enter__(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        config = self.work / "haproxy.cfg"
        config.write_text("defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n"
                          "  timeout server 30s\nfrontend room\n  bind 127.0.0.1:%d\n  %s\n" % (port, self.rule),
                          encoding="utf-8")
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None:
                    fail("HAProxy did not start: " + self.process.stderr.read().decode("utf-8", "replace"))
                threading.Event().wait(0.05)
        else:
            self.process.kill()
            fail("HAProxy did not take connections")
        self.address = "127.0.0.1:%d" % port
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)


def reason_lines(text):
    return [line for line in text.replace("\r\n", "\n").split("\n") if line.startswith("reason: ")]


def case_replay(runner, args):
    if not os.access(HAPROXY, os.X_OK):
        fail(HAPROXY + " is missing: tools/deps.sh lists haproxy among the test packages")
    for name, rule, status in (("room", HAPROXY_ROOM, 0), ("server-error", "http-request return status 500", 1)):
        archive = runner.work / (name + ".har")
        with Haproxy(runner.work, rule) as server:
            rc_lin, out_lin, err_lin = runner.linux(server.address, ["--har", str(archive)], name + "-linux")
        if rc_lin != status:
            fail("%s: the recorded Linux run exited with %d, not %d:\n%s" % (name, rc_lin, status, err_lin))
        with StandIn(args.standin, ["--replay", str(archive)]) as standin:
            rc_win, out_win, err_win = runner.windows(standin.address, (), name + "-win")
        if rc_win != rc_lin:
            fail("%s: exit status %d replayed on Windows, %d recorded; standard error:\n%s" %
                 (name, rc_win, rc_lin, err_win))
        expect_same_output(name + ": standard output", out_win, out_lin)
        if reason_lines(err_win) != reason_lines(err_lin):
            fail("%s: reason lines %s replayed, %s recorded" % (name, reason_lines(err_win), reason_lines(err_lin)))
        expect_same_output(name + ": summary", err_win.replace("\r\n", "\n").strip().split("\n")[-1],
                           err_lin.strip().split("\n")[-1])
    print("replayed archives give the recorded runs' verdicts")


def verdicts(path):
    """(suite, name, verdict, failure message, what it printed) of every test
    case of a JUnit report; the printed text with its line ends made LF. The
    Windows report's message takes single quotes for double ones (Wine's
    XmlLite leaves a double quote in an attribute unescaped), so the
    messages are compared with single quotes."""
    found = []
    for suite in junitparser.JUnitXml.fromfile(str(path)):
        for case in suite:
            verdict = "passed" if case.is_passed else ("skipped" if case.is_skipped else "failed")
            messages = [r.message.replace('"', "'") for r in case.result if isinstance(r, junitparser.Failure)]
            printed = (case.system_out or "").replace("\r\n", "\n")
            found.append((suite.name, case.name, verdict, messages, masked(printed)))
    return found


def case_report(runner, args):
    def both(address, name, extra=()):
        report_win = runner.work / (name + "-win.xml")
        report_lin = runner.work / (name + "-linux.xml")
        rc_win, _, err_win = runner.windows(address, [*extra, "--report", windows_path(report_win)], name + "-win")
        rc_lin, _, err_lin = runner.linux(address, [*extra, "--report", str(report_lin)], name + "-linux")
        if rc_win != rc_lin:
            fail("%s: exit status %d on Windows, %d on Linux; standard error:\n%s" % (name, rc_win, rc_lin, err_win))
        if reason_lines(err_win) != reason_lines(err_lin):
            fail("%s: reason lines %s on Windows, %s on Linux" % (name, reason_lines(err_win), reason_lines(err_lin)))
        if not report_win.exists():
            fail("%s: no report; standard error:\n%s" % (name, err_win))
        got, want = verdicts(report_win), verdicts(report_lin)
        if got != want:
            fail("%s: the report's verdicts %s, the Linux report's %s" % (name, got, want))
        if report_win.read_bytes().startswith(b"\xef\xbb\xbf"):
            fail("%s: the report starts with a byte-order mark" % name)
        return got

    # Nicknames that are markup, and one in Chinese: what the room test case
    # printed must read back from the report as it does from the Linux one.
    with StandIn(args.standin, ["--nicks", "<b>&amp;</b>\"]]>'&\"小明"]) as standin:
        got = both(standin.address, "standin")
    if len(got) != 4 or any(verdict != "passed" for _, _, verdict, _, _ in got):
        fail("against the stand-in: %s" % got)
    with ServerError() as server:
        got = both(server.address, "server-error")
    # Each failure's message is its reason, naming the status and its phrase.
    reason = "the answer's status was 500 'Internal Server Error', not 2xx"
    failed = [messages for _, _, verdict, messages, _ in got if verdict == "failed"]
    if not failed or any(len(messages) != 1 or not messages[0].endswith(reason) for messages in failed):
        fail("against the 500 server: %s" % got)
    # A server that takes the connection and never answers: the first test
    # case is judged by the time-out, and every later place of the plan is
    # reported skipped.
    with Silent() as server:
        got = both(server.address, "time-out", ["--timeout", "1", "--repeat", "2"])
    if [verdict for _, _, verdict, _, _ in got] != ["failed", "skipped", "skipped", "skipped", "skipped"]:
        fail("against the silent server: %s" % got)
    print("report verdicts as on Linux")


def case_closed_pipe(runner, args):
    with StandIn(args.standin) as standin:
        env = runner.environment(standin.address, windows_path(runner.work / "memory.txt"))
        for extra in (["--list"], ["--help"], ["--filter", "download.0"]):
            reader, writer = os.pipe()
            os.close(reader)  # gone before the program writes a byte
            try:
                with open(runner.empty_input, "rb") as stdin:
                    done = subprocess.run([args.wine_run, args.prefix, args.exe, *extra], stdin=stdin, stdout=writer,
                                          stderr=subprocess.PIPE, env=env, timeout=RUN_LIMIT_S)
            finally:
                os.close(writer)
            err = done.stderr.decode("utf-8", "replace")
            if done.returncode != 0 or "write error" in err:
                fail("%s into a closed pipe: exit %d, standard error:\n%s" % (extra, done.returncode, err))
    print("a reader that went away is no error")


class LoopbackServer:
    """A listener on a free loopback port; a thread hands each connection to
    take(), one at a time, until the listener is closed."""

    def __enter__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.take(connection)

    def __exit__(self, *exc):
        self.listener.close()


class Unfinished(LoopbackServer):
    """Answers every request with a status line and the three room headers,
    then closes (or resets) the connection before the blank line."""

    def __init__(self, reset):
        self.reset = reset

    def take(self, connection):
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                request += chunk
            connection.sendall(b"HTTP/1.1 200 OK\r\nResult-Num: 1\r\nResult-Uin-List: 7\r\n"
                               b"Result-Nick-List: seven\r\n")
            if self.reset:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def case_unfinished(runner, args):
    for reset in (False, True):
        how = "reset" if reset else "closed"
        with Unfinished(reset) as server:
            har_win = runner.work / (how + "-win.har")
            har_lin = runner.work / (how + "-linux.har")
            rc_win, out_win, err_win = runner.windows(server.address,
                                                      ["--filter", "roomlist.0", "--har", windows_path(har_win)])
            rc_lin, out_lin, err_lin = runner.linux(server.address, ["--filter", "roomlist.0", "--har", str(har_lin)])
        if rc_lin != 1:
            fail("%s: the Linux program exited with %d:\n%s" % (how, rc_lin, err_lin))
        if rc_win != 1 or "testcase Failed" not in out_win or "reason: " not in err_win:
            fail("%s: exit status %d, not 1 with a reason; output:\n%s%s" % (how, rc_win, out_win, err_win))
        expect_same_output(how + ": standard output", out_win, out_lin)
        for har in (har_win, har_lin):
            entries = json.loads(har.read_text(encoding="utf-8"))["log"]["entries"]
            if not entries or any(e.get("_error", {}).get("code") != 12030 or e["response"]["status"] != 0
                                  for e in entries):
                fail("%s: an entry of %s without the error 12030: %s" % (how, har.name, entries))
    print("an answer whose header block never ended fails on both systems")


class Trickling(LoopbackServer):
    """Answers every request with a status line, then a header line every
    0.3 s, each well inside any receive time-out, until the client goes."""

    def take(self, connection):
        with connection:
            try:
                connection.recv(4096)
                connection.sendall(b"HTTP/1.1 200 OK\r\n")
                for tick in range(400):
                    time.sleep(0.3)
                    connection.sendall(b"X-Tick: %d\r\n" % tick)
            except OSError:
                pass


def case_max_time(runner, args):
    """--max-time, in seconds, bounds a trickling server as the deadline's
    variable does, and wins over it, as on Linux."""
    with Trickling() as server:
        for extra, deadline in ((["--max-time", "2"], None), ([], "2000"), (["--max-time=2.0"], "600000")):
            how = " ".join(extra + (["SHD_REQUEST_TIMEOUT_MS=" + deadline] if deadline else []))
            results = {}
            for system in ("win", "linux"):
                memory_log = str(runner.work / (system + "-memory.txt"))
                command = [args.linux_harness]
                if system == "win":
                    memory_log = windows_path(memory_log)
                    command = [args.wine_run, args.prefix, args.exe]
                env = runner.environment(server.address, memory_log)
                env["SHD_RECEIVE_TIMEOUT_MS"] = "600000"
                if deadline:
                    env["SHD_REQUEST_TIMEOUT_MS"] = deadline
                start = time.monotonic()
                results[system] = runner.run(command + ["--filter", "roomlist.0", "--timeout", "120"] + extra, env)
                elapsed = time.monotonic() - start
                rc, out, err = results[system]
                if rc != 1 or "ErrorCode:12002" not in err:
                    fail("%s on %s: exit %d, not 1 with error 12002:\n%s%s" % (how, system, rc, out, err))
                # Wine's start-up comes on top of the deadline; the 600 s one never.
                if not 2 <= elapsed < 60:
                    fail("%s on %s: the run took %.1f s" % (how, system, elapsed))
            expect_same_output(how + ": standard output", results["win"][1], results["linux"][1])
    print("--max-time bounds a trickling server on both systems")


def case_verbose(runner, args):
    """--verbose shows each line of a trickling answer as it comes, before
    the deadline ends the request, on both systems."""
    wanted = ("[roomlist.0] > Get /?cmd=GetRoomUserList", "[roomlist.0] >\n", "[roomlist.0] < HTTP/1.1 200 OK\n",
              "[roomlist.0] < X-Tick: 0\n", "[roomlist.0] < X-Tick: 1\n",
              "[roomlist.0] * Error 12002 ERROR_INTERNET_TIMEOUT\n", "test case run:")
    with Trickling() as server:
        runner.settings["SHD_RECEIVE_TIMEOUT_MS"] = "600000"
        for system in ("win", "linux"):
            run = runner.windows if system == "win" else runner.linux
            rc, out, err = run(server.address, ["--filter", "roomlist.0", "--verbose", "--max-time", "2"], system)
            err = err.replace("\r\n", "\n")
            where = [err.find(text) for text in wanted]
            if rc != 1 or -1 in where or where != sorted(where):
                fail("%s: exit %d; the trace lacks or misorders %s:\n%s" %
                     (system, rc, [text for text, at in zip(wanted, where) if at == -1] or "nothing", err))
    print("--verbose shows a trickling answer's lines before the deadline's error on both systems")


def case_defaults(runner, args):
    rc, out, err = runner.run([args.wine_run, args.prefix, args.exe, "--help"], dict(os.environ))
    out = out.replace("\r\n", "\n")
    for expected in ("\n  Proxies: the HTTP requests take the system's proxy configuration",
                     "Default: c:\\test.txt.\n"):
        if rc != 0 or expected not in out:
            fail("--help lacks %r: exit %d\n%s%s" % (expected, rc, out, err))
    if "no_proxy entry" in out:
        fail("--help describes the Linux proxy rules:\n" + out)
    log = Path(args.prefix) / "drive_c" / "test.txt"
    if log.exists():
        log.unlink()
    with StandIn(args.standin) as standin:
        env = runner.environment(standin.address, "")
        del env["SHD_MEMORY_LOG"]
        rc, out, err = runner.run([args.wine_run, args.prefix, args.exe, "--filter", "download.4"], env,
                                  cwd=runner.work)
    if rc != 0:
        fail("exit status %d; standard error:\n%s" % (rc, err))
    if not log.is_file():
        fail("no c:\\test.txt after download.4; the working folder holds %s" % sorted(os.listdir(runner.work)))
    lines = log.read_bytes().split(b"\r\n")
    if len(lines) != 1001 or lines[-1] != b"" or not all(line.isdigit() for line in lines[:-1]):
        fail("c:\\test.txt is not 1000 CR LF lines of numbers: %r" % log.read_bytes()[:200])
    print("the memory log's default is c:\\test.txt")


def case_zip(runner, args):
    if not args.zip or not Path(args.zip).is_file():
        fail("no ZIP: build it with --target package")
    unpacked = runner.work / "unpacked"
    with zipfile.ZipFile(args.zip) as archive:
        archive.extractall(unpacked)
    exes = list(unpacked.rglob("shd-harness.exe"))
    if len(exes) != 1:
        fail("the ZIP holds %d shd-harness.exe" % len(exes))
    folder = exes[0].parent
    for name in ("zrcommon.dll", "user-guide.md", "copyright"):
        if not (folder / name).is_file():
            fail("%s is not beside shd-harness.exe in the ZIP" % name)
    # The developers' README names scripts and folders that the ZIP lacks;
    # the user's guide links only what the ZIP holds.
    if (folder / "README.md").exists():
        fail("the ZIP holds the developers' README.md")
    links = subprocess.run([sys.executable, str(Path(__file__).resolve().parent.parent / "tools" / "doc-links.py"),
                            str(folder / "user-guide.md")], capture_output=True, text=True)
    if links.returncode != 0:
        fail("the user's guide has links that the ZIP does not hold:\n%s%s" % (links.stdout, links.stderr))
    env = {k: v for k, v in os.environ.items() if not k.startswith("SHD_")}
    for option, expected in (("--help", "Usage: shd-harness"), ("--list", "download.0")):
        rc, out, err = runner.run([args.wine_run, args.prefix, str(exes[0]), option], env, cwd=runner.work)
        if rc != 0 or expected not in out:
            fail("%s from the unpacked ZIP: exit %d\n%s%s" % (option, rc, out, err))
    print("the unpacked ZIP runs from %s" % folder.relative_to(runner.work))


class HeldServer(LoopbackServer):
    """Takes connections on a free loopback port and answers none: a run that
    asks it is mid-way until the program is stopped."""

    def __init__(self):
        self.asked = threading.Event()
        self.held = []

    def take(self, connection):
        self.held.append(connection)
        self.asked.set()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for connection in self.held:
            connection.close()


def case_html(runner, args):
    pages = {}
    with ServerError() as error, Silent() as silent:
        for system in ("win", "linux"):
            page = runner.work / ("run-%s.html" % system)
            memory_log = windows_path(runner.work / "memory-win.txt") if system == "win" else \
                str(runner.work / "memory-linux.txt")
            env = runner.environment(error.address, memory_log)
            env.update({"SHD_PROXY_HOST": silent.address, "SHD_RECEIVE_TIMEOUT_MS": "1000"})
            extra = ["--filter", "download.1:roomlist.0", "--html",
                     windows_path(page) if system == "win" else str(page)]
            command = [args.wine_run, args.prefix, args.exe, *extra] if system == "win" else \
                [args.linux_harness, *extra]
            rc, _, err = runner.run(command, env)
            if rc != 1:
                fail("%s: exit status %d, not 1; standard error:\n%s" % (system, rc, err))
            if not page.is_file():
                fail("%s: no page; standard error:\n%s" % (system, err))
            found = html_page_check.read_page(page)
            if found["errors"]:
                fail("%s: the page is not sound: %s" % (system, found["errors"]))
            pages[system] = found
    # Wine's WinINet ends a receive time-out with 12030, not 12002: a row of
    # docs/windows.md's departures, which the page shows as it came, in the
    # exchange's status and in the reason.
    departures = (("12030 ERROR_INTERNET_CONNECTION_ABORTED: the connection ended before the answer's header block did",
                   "12002 ERROR_INTERNET_TIMEOUT: the server sent nothing for 1 s"),
                  ("12030 ERROR_INTERNET_CONNECTION_ABORTED", "12002 ERROR_INTERNET_TIMEOUT"))

    def as_on_linux(text):
        for wine, linux in departures:
            text = text.replace(wine, linux)
        return text

    pages["win"]["statuses"] = [as_on_linux(status) for status in pages["win"]["statuses"]]
    pages["win"]["verdicts"] = [[as_on_linux(cell) for cell in row] for row in pages["win"]["verdicts"]]
    for key in ("verdicts", "statuses", "judged", "exit"):
        if pages["win"][key] != pages["linux"][key]:
            fail("the page's %s: %s on Windows, %s on Linux" % (key, pages["win"][key], pages["linux"][key]))
    if [row[1] for row in pages["win"]["verdicts"]] != ["Failed", "Failed"] or not pages["win"]["judged"]:
        fail("not two Failed rows and a judged status line: %s" % pages["win"])
    print("the page's verdicts, reasons and exchanges as on Linux: %s" % pages["win"]["verdicts"])


def case_ctrl_break(runner, args):
    # Wine 8.0 delivers no console control event: GenerateConsoleCtrlEvent
    # fails with error 12 without a console and with error 6 under a
    # pseudo-terminal, and the group gets nothing. The handler's part is
    # tested under Wine by run_signals_test, which calls it directly.
    if "wine-8." in subprocess.run([args.wine_run, args.prefix, "--version"], capture_output=True,
                                   text=True).stdout:
        skip("Wine 8 delivers no console control event to the program's group")
    if not args.helper or not Path(args.helper).is_file():
        fail("no ctrl_break_helper.exe (--helper)")
    report = runner.work / "report.xml"
    report.write_text("an earlier run")
    with HeldServer() as server:
        env = runner.environment(server.address, windows_path(runner.work / "memory.txt"))
        env.update({"SHD_RECEIVE_TIMEOUT_MS": "600000", "SHD_REQUEST_TIMEOUT_MS": "600000"})
        command = [args.wine_run, args.prefix, args.helper, args.exe, "--filter", "download.5:roomlist.*",
                   "--report", windows_path(report)]
        helper = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env)
        # download.5 asks nothing of this server; roomlist.0 waits for its answer.
        if not server.asked.wait(RUN_LIMIT_S):
            helper.kill()
            fail("no request reached the server that holds its answers")
        try:
            out, err = helper.communicate(b"go\n", timeout=RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            helper.kill()
            fail("the program did not end within %d s of Ctrl-Break" % RUN_LIMIT_S)
    err = err.decode("utf-8", "replace").replace("\r\n", "\n")
    if helper.returncode != 143:
        fail("exit status %d, not 143; standard error:\n%s" % (helper.returncode, err))
    for expected in ("shd-harness: SIGTERM: the run ends here, roomlist.0 interrupted\n",
                     "shd-harness: 2 test cases run: 1 OK, 0 Failed, 1 interrupted, 1 skipped, "):
        if expected not in err:
            fail("standard error lacks %r:\n%s" % (expected, err))
    got = [(suite, name, verdict) for suite, name, verdict, _, _ in verdicts(report)]
    want = [("download", "download.5", "passed"), ("roomlist", "roomlist.0", "failed"),
            ("roomlist", "roomlist.1", "skipped")]
    if got != want:
        fail("the report's verdicts %s, not %s" % (got, want))
    if "interrupted by SIGTERM" not in report.read_text(encoding="utf-8"):
        fail("the report does not say that SIGTERM interrupted roomlist.0")
    print("Ctrl-Break: status 143, the report and the summary line complete")


ROOM_HEADERS = (b"Result-RoomType: 1\r\nResult-RoomID: 0\r\nResult-GroupID: 1\r\nResult-nextRequestTime: 30\r\n"
                b"User-ReturnCode: 0\r\nCurTime: 0\r\n")
ROOM = b"Result-Num: 1\r\nResult-Uin-List: 7\r\nResult-Nick-List: seven\r\n" + ROOM_HEADERS
FILLER = b"".join(b"X-Line-%d: v\r\n" % (100000 + i) for i in range(20000))  # about 340 KB


def answer_nbsp_room(connection, index):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nResult-Num: 0\r\nResult-Uin-List: \xc2\xa0null\r\n"
                       b"Result-Nick-List: \xc2\xa0null\r\n" + ROOM_HEADERS + b"\r\n")
    return False


def answer_block_over_256k(connection, index):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + FILLER + ROOM + b"\r\n")
    return False


def answer_block_over_256k_cut(connection, index):
    connection.sendall(b"HTTP/1.1 200 OK\r\n" + ROOM + FILLER)
    return False


def answer_cut_redirect(connection, index):
    if index == 0:
        connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: /final\r\n")
    else:
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + ROOM + b"\r\n")
    return False


def answer_chunked_then_cut(connection, index):
    if index == 0:
        connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: /final\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"5\r\nmoved\r\n0\r\n\r\n")
        return True
    connection.sendall(b"HTTP/1.1 200 OK\r\n" + ROOM)
    return False


def answer_reuse_after_close_delimited(connection, index):
    if index == 0:
        connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: /final\r\nConnection: close\r\n\r\nmoved")
    else:
        connection.sendall(b"HTTP/1.1 200 OK\r\n" + ROOM)
    return False


def answer_trickle(connection, index):
    connection.sendall(b"HTTP/1.1 200 OK\r\n" + ROOM)
    for i in range(240):
        threading.Event().wait(0.5)
        connection.sendall(b"X-Tick: %d\r\n" % i)
    return False


def answer_tabs_and_folds(connection, index):
    if index == 0:
        connection.sendall(b"HTTP/1.1 302 Found\r\nLocation:\t/final\t\r\nContent-Length: 0\r\n\r\n")
        return True
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nResult-Num:\t2 \t\r\nResult-Uin-List:\t7+8\t\r\n"
                       b"Result-Nick-List: seven\r\n\tsix\"" + b"n" * 5000 + b"\t\r\n" + ROOM_HEADERS + b"\r\n")
    return False


def answer_endless_302(connection, index):
    connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")
    return True


# The answers that once gave the two programs different verdicts, or ended
# only on Linux: each as the server's part of one connection (the request's
# number on the server, from 0), True to keep it for the next request.
ANSWERS = {
    "nbsp-room": answer_nbsp_room,
    "block-over-256k": answer_block_over_256k,
    "block-over-256k-cut": answer_block_over_256k_cut,
    "cut-redirect": answer_cut_redirect,
    "chunked-then-cut": answer_chunked_then_cut,
    "reuse-after-close-delimited": answer_reuse_after_close_delimited,
    "tabs-and-folds": answer_tabs_and_folds,
    "trickle": answer_trickle,
    "endless-302": answer_endless_302,
}
ANSWER_DEADLINE_MS = 3000
# Far past the deadline, and past Wine's start-up; a program that ends only
# when the server stops (two minutes of trickle) is well beyond it.
ANSWER_BOUND_S = 30


class RawAnswers(LoopbackServer):
    """Serves one scripted answer on each request, every connection on a
    thread of its own."""

    def __init__(self, answer):
        self.answer = answer
        self.lock = threading.Lock()
        self.requests = 0

    def take(self, connection):
        threading.Thread(target=self.converse, args=(connection,), daemon=True).start()

    def converse(self, connection):
        with connection:
            pending = b""
            try:
                while True:
                    while b"\r\n\r\n" not in pending:
                        chunk = connection.recv(4096)
                        if not chunk:
                            return
                        pending += chunk
                    pending = pending[pending.index(b"\r\n\r\n") + 4:]
                    with self.lock:
                        index = self.requests
                        self.requests += 1
                    if not self.answer(connection, index):
                        return
            except OSError:
                return


def case_answers(runner, args):
    answer = ANSWERS[args.answer]
    results = {}
    runner.settings["SHD_REQUEST_TIMEOUT_MS"] = str(ANSWER_DEADLINE_MS)
    for system in ("linux", "windows"):
        with RawAnswers(answer) as server:
            started = time.monotonic()
            run = runner.linux if system == "linux" else runner.windows
            rc, out, err = run(server.address, ["--filter", "roomlist.0"], system)
            results[system] = (rc, out, err, time.monotonic() - started)
    (rc_lin, out_lin, err_lin, s_lin), (rc_win, out_win, err_win, s_win) = results["linux"], results["windows"]
    for system, (rc, out, err, seconds) in results.items():
        if seconds > ANSWER_BOUND_S:
            fail("%s: the %s program took %.1f s, past %d s" % (args.answer, system, seconds, ANSWER_BOUND_S))
    if rc_win != rc_lin:
        fail("%s: exit status %d on Windows, %d on Linux; standard error:\nWindows:\n%s\nLinux:\n%s" %
             (args.answer, rc_win, rc_lin, err_win, err_lin))
    expect_same_output(args.answer + ": standard output", out_win, out_lin)
    print("%s: exit %d on both, %.1f s on Linux, %.1f s on Windows" % (args.answer, rc_lin, s_lin, s_win))


CASES = {
    "transcript": case_transcript,
    "server-error": case_server_error,
    "report": case_report,
    "replay": case_replay,
    "closed-pipe": case_closed_pipe,
    "unfinished": case_unfinished,
    "defaults": case_defaults,
    "zip": case_zip,
    "max-time": case_max_time,
    "verbose": case_verbose,
    "html": case_html,
    "ctrl-break": case_ctrl_break,
    "answers": case_answers,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", default="")
    parser.add_argument("--linux-harness", default="")
    parser.add_argument("--standin", default="")
    parser.add_argument("--zip", default="")
    parser.add_argument("--helper", default="")
    parser.add_argument("--answer", choices=sorted(ANSWERS), default="nbsp-room")
    args = parser.parse_args()
    # Cases run programs from folders of their own.
    for name in ("wine_run", "prefix", "exe", "linux_harness", "standin", "zip", "helper"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    with tempfile.TemporaryDirectory(prefix="shd-win-program-") as work:
        CASES[args.case](Runner(args, work), args)
    print("PASS: " + args.case)


if __name__ == "__main__":
    main()
