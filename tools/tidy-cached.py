#!/usr/bin/env python3
"""clang-tidy over every source of a configured tree, skipping the sources
found clean before with exactly the same inputs (tools/checkcache.py): the
same clang-tidy, the same .clang-tidy files that clang-tidy reads for the
source (tracked by git or not), the same command and the same content of
every included file.

    tools/tidy-cached.py BUILD_DIR JOBS

Exit status: 0 when every source is clean, 1 otherwise.
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

import checkcache

NOISE = re.compile(r"^([0-9]+ warnings? generated\.?|Suppressed [0-9]+ warnings.*|Use -header-filter=.*|)$")


def configs_of(source):
    """The .clang-tidy files that clang-tidy may read for the source: one in
    each folder from the source's up to the root, as it looks for them (the
    nearest one, and those above it that it inherits; all are taken, so that
    no edit is missed), or None when one of them cannot be told or read."""
    found = []
    folder = os.path.dirname(os.path.abspath(source))
    while True:
        config = os.path.join(folder, ".clang-tidy")
        if os.path.lexists(config):
            if not os.path.isfile(config) or not os.access(config, os.R_OK):
                return None
            found.append(config)
        parent = os.path.dirname(folder)
        if parent == folder:
            return found
        folder = parent


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    jobs = max(1, int(sys.argv[2]))
    root = checkcache.ROOT

    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if os.path.abspath(e["file"]).startswith(root + "/")]
    # One check per source, whatever number of targets compile it.
    by_file = {}
    for entry in entries:
        by_file.setdefault(os.path.abspath(entry["file"]), entry)

    salt = subprocess.run(["clang-tidy", "--version"], stdout=subprocess.PIPE, text=True, check=True).stdout
    store = checkcache.Store("clang-tidy", salt)

    def check(path):
        entry = by_file[path]
        key = store.key(
            entry["directory"], path, checkcache.compiler_arguments(entry), read_by_check=configs_of(path)
        )
        if store.passed_before(key):
            return path, True, ""
        result = subprocess.run(
            ["clang-tidy", "-p", build_dir, "-quiet", path],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        text = "\n".join(line for line in result.stdout.splitlines() if not NOISE.match(line))
        clean = result.returncode == 0 and "warning:" not in text and "error:" not in text
        if clean:
            store.remember_pass(key, path)
        return path, False, "" if clean else (text or f"clang-tidy exited with {result.returncode}")

    cached = checked = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, from_store, findings in pool.map(check, sorted(by_file)):
            if from_store:
                cached += 1
                continue
            checked += 1
            if findings:
                failed += 1
                print(f"== {os.path.relpath(path, root)}\n{findings}", flush=True)
    print(f"tidy: {len(by_file)} sources: {cached} clean before with the same inputs, {checked} checked, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
