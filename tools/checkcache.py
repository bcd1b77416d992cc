"""What the per-source checks of test.sh share (tools/tidy-cached.py,
tools/arm64-check.py): a source's compile command from compile_commands.json,
and a store of the sources that passed a check before with exactly the same
inputs.

A source's inputs are the check's own (its tool's version, its settings), the
source's command, the content of every file that the command includes
(system headers too), as the preprocessor lists them (-M), and of every
file that the check itself reads for that source (its configuration files).
When any of them cannot be known (the listing fails, a file cannot be read)
the source has no key and is checked. Only a pass is kept: a source that
failed is checked again every time. Paths inside the tree
are written relative to it, so clones in other folders share the store, as
they share ccache's. The store is $SHD_CHECK_CACHE, else
$XDG_CACHE_HOME/shd-checks (~/.cache/shd-checks); SHD_CHECK_CACHE=off
checks every source every time.
"""

import hashlib
import os
import shlex
import subprocess
import threading

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))


def compiler_arguments(entry):
    """The compile command from the compiler on: a launcher in front of it
    (ccache, cmake -E env) is not part of what the source means."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    while args and not args[0].endswith(("clang++", "clang", "g++", "gcc", "c++", "cc")):
        args = args[1:]
    return args


def without_output(args):
    """The flags of a command, the compiler and what names its outputs left out."""
    keep, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        keep.append(arg)
    return keep


def relative(text):
    return text.replace(ROOT + "/", "@ROOT@/").replace(ROOT, "@ROOT@")


class Store:
    """Sources that passed one check (named by kind) with the same inputs."""

    def __init__(self, kind, salt):
        setting = os.environ.get("SHD_CHECK_CACHE", "")
        if setting == "off":
            self.folder = None
        else:
            base = setting or os.path.join(
                os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "shd-checks"
            )
            self.folder = os.path.join(base, kind)
            os.makedirs(self.folder, exist_ok=True)
        self._salt = hashlib.sha256(salt.encode())
        self._lock = threading.Lock()
        self._contents = {}

    def content_hash(self, path):
        """The hash of the file's content, or None when it cannot be read."""
        with self._lock:
            if path in self._contents:
                return self._contents[path]
        try:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            return None
        with self._lock:
            self._contents[path] = digest
        return digest

    def key(self, directory, source, command, label=None, read_by_check=()):
        """The key of one source's check: command is the full command that
        checks it (compiler first), label that command as the key should see
        it (a temporary folder named otherwise), if it differs; read_by_check
        the files that the check reads for this source besides its includes,
        or None when they cannot be known. None when the inputs cannot be
        known: the source is then checked."""
        if self.folder is None or read_by_check is None:
            return None
        # Listing the includes is a compile of its own: what only the check
        # asks for goes.
        flags = [a for a in without_output(command) if a != "-fsyntax-only"]
        listing = subprocess.run(
            [command[0]] + flags + ["-M"],
            cwd=directory,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        if listing.returncode != 0:
            return None
        tokens = listing.stdout.replace("\\\n", " ").split()
        # Through links too: a folder lent by a link is named by what it holds.
        files = {os.path.realpath(os.path.join(directory, t)) for t in tokens if not t.endswith(":")}
        h = self._salt.copy()
        h.update(relative(os.path.realpath(source)).encode() + b"\0")
        h.update(relative("\0".join(label or command)).encode() + b"\0")
        files |= {os.path.realpath(f) for f in read_by_check}
        # In the order of the names as hashed, which is the same in every clone.
        for f in sorted(files, key=relative):
            digest = self.content_hash(f)
            if digest is None:
                return None
            h.update(f"{relative(f)}\0{digest}\0".encode())
        return h.hexdigest()

    def passed_before(self, key):
        return key is not None and os.path.exists(os.path.join(self.folder, key))

    def remember_pass(self, key, source):
        if key is not None:
            with open(os.path.join(self.folder, key), "w") as marker:
                marker.write(relative(source) + "\n")
