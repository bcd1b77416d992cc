#!/usr/bin/env python3
"""The Windows sources read by clang, which the Windows build (g++) never
runs: every source of a configured mingw-w64 tree compiled for
x86_64-w64-mingw32, syntax only, with the lock rules checked
(-Wthread-safety -Wthread-safety-beta) and warnings as errors; then clang-tidy
with the tree's .clang-tidy over the sources that only Windows compiles (the
tidy stage reads the rest).

clang is given mingw-w64's own C and C++ headers, the ones its g++ searches
(asked of the compiler, so no path is written down here), and its own
built-in headers in place of g++'s.

    tools/mingw-clang-check.py BUILD_DIR LINUX_BUILD_DIR JOBS

BUILD_DIR is the configured mingw-w64 tree; LINUX_BUILD_DIR a configured
native tree, whose sources are the ones the tidy stage reads. A source that
passed before with the same inputs is not checked again (tools/checkcache.py).
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

import checkcache

TARGET = "x86_64-w64-mingw32"


def mingw_include_dirs(gxx):
    """The folders mingw-w64's g++ searches for <...>, less its own built-in
    headers (clang brings its own)."""
    listing = subprocess.run(
        [gxx, "-x", "c++", "-E", "-v", "-"], input="", capture_output=True, text=True, check=True
    ).stderr.splitlines()
    start = listing.index("#include <...> search starts here:") + 1
    end = listing.index("End of search list.")
    dirs = [os.path.realpath(line.strip()) for line in listing[start:end]]
    builtin = os.path.realpath(
        subprocess.run([gxx, "-print-file-name=include"], capture_output=True, text=True, check=True).stdout.strip()
    )
    return [d for d in dirs if d != builtin and not d.endswith("/include-fixed")]


def compile_arguments(entry):
    """The entry's compile command from the compiler on, the compiler itself
    being mingw-w64's g++ (behind a launcher or not)."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    while args and not re.search(r"mingw32-(g\+\+|gcc)", os.path.basename(args[0])):
        args = args[1:]
    return args


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build_dir, linux_dir = (os.path.abspath(d) for d in sys.argv[1:3])
    jobs = max(1, int(sys.argv[3]))
    root = checkcache.ROOT
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if os.path.realpath(e["file"]).startswith(root + "/")]
    with open(os.path.join(linux_dir, "compile_commands.json")) as f:
        linux_files = {os.path.realpath(e["file"]) for e in json.load(f)}

    gxx = compile_arguments(entries[0])[0]
    resource = subprocess.run(["clang++", "-print-resource-dir"], capture_output=True, text=True, check=True).stdout
    headers = ["-nostdinc", "-isystem", os.path.join(resource.strip(), "include")]
    for folder in mingw_include_dirs(gxx):
        headers += ["-isystem", folder]

    # The clang form of each command: the same flags and definitions, mingw's
    # headers, the lock rules in full.
    clang_entries = []
    for e in entries:
        flags = checkcache.without_output(compile_arguments(e))
        flags = [a for a in flags if a != e["file"] and os.path.realpath(os.path.join(e["directory"], a)) != os.path.realpath(e["file"])]
        args = ["clang++", f"--target={TARGET}"] + headers + flags
        args += ["-Wthread-safety", "-Wthread-safety-beta", "-Werror", "-c", e["file"]]
        # Winsock's SOCKET is unsigned, the test server's descriptors are int
        # on both systems; g++'s -Wconversion, the Windows build's, leaves
        # signedness alone, and so does this pass.
        args.insert(-2, "-Wno-sign-conversion")
        clang_entries.append({"directory": e["directory"], "file": e["file"], "arguments": args})

    version = subprocess.run(["clang++", "--version"], capture_output=True, text=True, check=True).stdout
    store = checkcache.Store("mingw-syntax", version)

    def check(e):
        cmd = [a for a in e["arguments"] if a != "-c"]
        cmd.insert(1, "-fsyntax-only")
        key = store.key(e["directory"], e["file"], cmd)
        if store.passed_before(key):
            return e["file"], 0, "", True
        r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
        if r.returncode == 0:
            store.remember_pass(key, e["file"])
        return e["file"], r.returncode, r.stderr, False

    # One check per source, whatever number of targets compile it.
    by_file = {}
    for e in clang_entries:
        by_file.setdefault(os.path.realpath(e["file"]), e)
    failed = cached = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, rc, err, from_store in pool.map(check, by_file.values()):
            cached += from_store
            if rc != 0:
                failed += 1
                print(name)
                print(err[:4000])
    print(
        f"mingw: {len(by_file) - failed} of {len(by_file)} sources compile with clang for {TARGET} "
        f"({cached} compiled before with the same inputs)"
    )

    # clang-tidy reads the sources only Windows compiles, through a compile
    # database of their clang commands.
    tidy_dir = os.path.join(build_dir, "clang-tidy")
    os.makedirs(tidy_dir, exist_ok=True)
    windows_only = [e for path, e in sorted(by_file.items()) if path not in linux_files]
    with open(os.path.join(tidy_dir, "compile_commands.json"), "w") as f:
        json.dump(windows_only, f, indent=1)
    tidy = subprocess.run(
        [sys.executable, os.path.join(root, "tools", "tidy-cached.py"), tidy_dir, str(jobs)],
        env=dict(os.environ, PYTHONPATH=os.path.join(root, "tools")),
    )
    sys.exit(1 if failed or tidy.returncode != 0 else 0)


if __name__ == "__main__":
    main()
