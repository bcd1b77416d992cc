#!/usr/bin/env python3
"""Compiles every source of a configured tree for arm64, syntax only, with the
flags of its native build: nothing in the tree may be tied to x86. Needs the
tree's compile_commands.json and the arm64 C and C++ headers (Debian's cross
packages). A source that compiled before with the same command and the same
content of every file it includes is not compiled again (tools/checkcache.py).

    tools/arm64-check.py [BUILD_DIR [JOBS]]     default: build, every core

Exit status: 0 when every source compiles, 1 otherwise.
"""

import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

import checkcache

# Owners of the host's multiarch headers that are tied to the host: the
# arm64 pass takes these from the cross packages instead.
HOST_ONLY = re.compile(r"^(libc6-dev|linux-libc-dev|libstdc\+\+-.*-dev|libgcc-.*-dev|libpython.*)$")


def lend_host_headers(shim):
    """Other libraries' headers that Debian keeps under the host's multiarch
    folder (curl's, for one) are the same on every architecture: those
    folders, and only those, are linked into shim for the arm64 pass. Which
    ones they are is asked of dpkg, so no host path is written down here."""
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True, check=True).stdout.strip()
    for entry in sorted(glob.glob(f"/usr/include/{multiarch}/*/")):
        entry = entry.rstrip("/")
        found = subprocess.run(["dpkg", "-S", entry], capture_output=True, text=True)
        owners = set()
        for line in found.stdout.splitlines():
            for owner in line.split(": ", 1)[0].split(","):
                owners.add(owner.strip().split(":", 1)[0])
        if owners and not any(HOST_ONLY.match(owner) for owner in owners):
            os.symlink(entry, os.path.join(shim, os.path.basename(entry)))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    os.chdir(checkcache.ROOT)
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    database = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(database):
        print(f"arm64: no {database}")
        return 1
    with open(database) as f:
        entries = json.load(f)
    version = subprocess.run(["clang++", "--version"], capture_output=True, text=True, check=True).stdout
    store = checkcache.Store("arm64-syntax", version)

    with tempfile.TemporaryDirectory() as shim:
        lend_host_headers(shim)

        def check(entry):
            args = checkcache.compiler_arguments(entry)
            keep = [a for a in checkcache.without_output(args) if not a.startswith("-fsanitize")]
            cmd = ["clang++", "--target=aarch64-linux-gnu", "-fsyntax-only", "-idirafter", shim] + keep
            # The shim's folder changes with every run; what it lends does not.
            key = store.key(entry["directory"], entry["file"], cmd, [a.replace(shim, "@SHIM@") for a in cmd])
            if store.passed_before(key):
                return entry["file"], 0, "", True
            done = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
            if done.returncode == 0:
                store.remember_pass(key, entry["file"])
            return entry["file"], done.returncode, done.stderr, False

        failed = cached = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for name, rc, err, from_store in pool.map(check, entries):
                cached += from_store
                if rc != 0:
                    failed += 1
                    print(name)
                    print(err[:2000])
    print(f"arm64: {len(entries) - failed} of {len(entries)} sources compile "
          f"({cached} compiled before with the same inputs)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
