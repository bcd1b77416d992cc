#!/usr/bin/env python3
"""Runs each test binary of a build tree whole, in a shuffled order.

ctest runs every test in a process of its own; this runs every binary once
with --gtest_shuffle, so that no test can lean on what an earlier one in the
same process left behind, and no test can pass only because it runs alone.
The binaries, their environment and working folders are the ones ctest knows.

    tools/run-whole.py BUILD_DIR [JOBS]

Prints one line per binary and, last, "whole: P passed, F failed" counting
tests; a binary that crashed or hung counts as one failure more. Its log is
BUILD_DIR/whole-logs/<binary>.log; every case's result, the crashed binaries
as failed cases of their own, is in BUILD_DIR/whole-logs/junit.xml (JUnit XML,
for tools/junit-totals.py). Exit status 1 when anything failed.
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

build = os.path.abspath(sys.argv[1])
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
# Far above any binary's run; a binary past it has hung.
limit = int(os.environ.get("SHD_WHOLE_TIMEOUT", "1200"))

listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True)
binaries = {}
for test in json.loads(listing.stdout)["tests"]:
    exe = test["command"][0]
    if exe in binaries:
        continue
    env, cwd = {}, build
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            env.update(v.split("=", 1) for v in prop["value"])
        elif prop["name"] == "WORKING_DIRECTORY":
            cwd = prop["value"]
    binaries[exe] = (env, cwd)

logs = os.path.join(build, "whole-logs")
os.makedirs(logs, exist_ok=True)


def run(exe):
    env, cwd = binaries[exe]
    name = os.path.basename(exe)
    report = os.path.join(logs, name + ".json")
    if os.path.exists(report):
        os.remove(report)
    started = time.monotonic()
    with open(os.path.join(logs, name + ".log"), "w") as log:
        try:
            rc = subprocess.run([exe, "--gtest_shuffle", "--gtest_brief=1", "--gtest_output=json:" + report],
                                cwd=cwd, env={**os.environ, **env}, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, timeout=limit).returncode
        except subprocess.TimeoutExpired:
            rc = "time-out"
    seconds = time.monotonic() - started
    total = failures = 0
    suite = ET.Element("testsuite", name=name)
    if os.path.exists(report):
        with open(report) as f:
            result = json.load(f)
        total, failures = result["tests"], result["failures"]
        # Skipped tests are neither.
        total -= sum(1 for s in result["testsuites"] for t in s["testsuite"] if t.get("result") == "SKIPPED")
        for group in result["testsuites"]:
            for test in group["testsuite"]:
                case = ET.SubElement(suite, "testcase", classname=f"{name}.{group['name']}", name=test["name"])
                if test.get("failures"):
                    ET.SubElement(case, "failure", message=test["failures"][0].get("failure", "")[:500])
                elif test.get("result") == "SKIPPED":
                    ET.SubElement(case, "skipped")
    broken = rc != 0 and failures == 0  # crashed, hung or failed outside a test
    if broken:
        case = ET.SubElement(suite, "testcase", classname=name, name="(the whole binary)")
        ET.SubElement(case, "failure", message=f"exit {rc}")
    return name, total - failures, failures + (1 if broken else 0), rc, seconds, suite


def expected_seconds(exe):
    """How long the binary took last time in this tree, else its number of
    tests: the longest start first, so that none starts last and runs alone."""
    try:
        with open(os.path.join(logs, os.path.basename(exe) + ".json")) as f:
            return float(json.load(f)["time"].rstrip("s"))
    except (OSError, ValueError, KeyError):
        return float(tests_of.get(exe, 0))


tests_of = {}
for test in json.loads(listing.stdout)["tests"]:
    tests_of[test["command"][0]] = tests_of.get(test["command"][0], 0) + 1
order = sorted(binaries, key=expected_seconds, reverse=True)

passed = failed = 0
suites = ET.Element("testsuites")
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, ok, bad, rc, seconds, suite in pool.map(run, order):
        passed += ok
        failed += bad
        suites.append(suite)
        verdict = "ok" if bad == 0 else f"FAILED (exit {rc}; see {logs}/{name}.log)"
        print(f"  {name}: {ok} passed, {bad} failed, {seconds:.1f} s, {verdict}", flush=True)
ET.ElementTree(suites).write(os.path.join(logs, "junit.xml"), encoding="utf-8", xml_declaration=True)
print(f"whole: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
