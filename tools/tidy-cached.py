#!/usr/bin/env python3
"""clang-tidy over every source of a configured tree, skipping the sources
that were found clean before with exactly the same inputs.

    tools/tidy-cached.py BUILD_DIR JOBS

A source's inputs are clang-tidy's version, every .clang-tidy of the tree, the
source's compile command, and the content of every file it includes (system
headers too), as the preprocessor lists them (-M). Only a clean result is
kept: a source with findings is checked again every time. Paths inside the
tree are written relative to it, so clones in other folders share the cache,
as they share ccache's. The cache is $SHD_TIDY_CACHE, else
$XDG_CACHE_HOME/shd-clang-tidy (~/.cache/shd-clang-tidy); SHD_TIDY_CACHE=off
checks every source.

Exit status: 0 when every source is clean, 1 otherwise.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import threading

NOISE = re.compile(r"^([0-9]+ warnings? generated\.?|Suppressed [0-9]+ warnings.*|Use -header-filter=.*|)$")


def cache_dir():
    setting = os.environ.get("SHD_TIDY_CACHE", "")
    if setting == "off":
        return None
    if setting:
        return setting
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "shd-clang-tidy")


class ContentHashes:
    """The hash of each file's content, read once per run."""

    def __init__(self):
        self._lock = threading.Lock()
        self._known = {}

    def of(self, path):
        with self._lock:
            if path in self._known:
                return self._known[path]
        try:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            digest = "missing"
        with self._lock:
            self._known[path] = digest
        return digest


def arguments(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    # A compiler launcher (ccache) is not part of what the source means.
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    return args


def dependency_command(args):
    """The compile command turned into one that lists the included files."""
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(arg)
    return out + ["-M"]


def dependencies(entry, args):
    result = subprocess.run(
        dependency_command(args),
        cwd=entry["directory"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    if result.returncode != 0:
        return None  # clang-tidy will say what is wrong
    tokens = result.stdout.replace("\\\n", " ").split()
    files = [t for t in tokens if not t.endswith(":")]
    return sorted({os.path.normpath(os.path.join(entry["directory"], f)) for f in files})


def relative(text, root):
    return text.replace(root + "/", "@ROOT@/").replace(root, "@ROOT@")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    jobs = max(1, int(sys.argv[2]))
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if os.path.abspath(e["file"]).startswith(root + "/")]
    # One check per source, whatever number of targets compile it.
    by_file = {}
    for entry in entries:
        by_file.setdefault(os.path.abspath(entry["file"]), entry)

    version = subprocess.run(["clang-tidy", "--version"], stdout=subprocess.PIPE, text=True, check=True).stdout
    configs = subprocess.run(
        ["git", "-C", root, "ls-files", "*.clang-tidy", ".clang-tidy"], stdout=subprocess.PIPE, text=True
    ).stdout.split()
    hashes = ContentHashes()
    common = hashlib.sha256(version.encode())
    for config in sorted(configs):
        common.update(f"{config}\0{hashes.of(os.path.join(root, config))}\0".encode())

    store = cache_dir()
    if store:
        os.makedirs(store, exist_ok=True)

    def key_of(path, entry):
        args = arguments(entry)
        deps = dependencies(entry, args)
        if deps is None:
            return None
        h = common.copy()
        h.update(relative(path, root).encode() + b"\0")
        h.update(relative("\0".join(args), root).encode() + b"\0")
        for dep in deps:
            h.update(f"{relative(dep, root)}\0{hashes.of(dep)}\0".encode())
        return h.hexdigest()

    def check(path):
        entry = by_file[path]
        key = key_of(path, entry) if store else None
        if key and os.path.exists(os.path.join(store, key)):
            return path, True, ""
        result = subprocess.run(
            ["clang-tidy", "-p", build_dir, "-quiet", path],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        text = "\n".join(line for line in result.stdout.splitlines() if not NOISE.match(line))
        clean = result.returncode == 0 and "warning:" not in text and "error:" not in text
        if clean and key:
            with open(os.path.join(store, key), "w") as marker:
                marker.write(relative(path, root) + "\n")
        return path, False, "" if clean else (text or f"clang-tidy exited with {result.returncode}")

    cached = checked = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, from_cache, findings in pool.map(check, sorted(by_file)):
            if from_cache:
                cached += 1
                continue
            checked += 1
            if findings:
                failed += 1
                print(f"== {os.path.relpath(path, root)}\n{findings}", flush=True)
    print(f"tidy: {len(by_file)} sources, {cached} clean before with the same inputs, {checked} checked, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
