#!/usr/bin/python3
"""Checks that every link of a Markdown file resolves where the file is
installed: a relative path to a file beside it (in the unpacked package or
ZIP), an anchor to one of its own headings or of the file linked, and no
link out of the package (no scheme, no absolute path).

    doc-links.py FILE.md     exit 0 when every link resolves, else 1 with
                             one line per link that does not

Headings become anchors as GitHub and most Markdown viewers make them: lower
case, punctuation dropped but for '-' and '_', spaces turned into '-', a
repeat numbered "-1", "-2".
"""

import re
import sys
from pathlib import Path

LINK = re.compile(r"(?<!\\)\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks, with inline code taken out."""
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield re.sub(r"`+[^`]*`+", "", line)


def anchors(text):
    seen = {}
    result = set()
    for line in prose_lines(text):
        match = re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


def targets(text):
    for line in prose_lines(text):
        for match in LINK.finditer(line):
            yield match.group(1)
        match = REFERENCE.match(line)
        if match:
            yield match.group(1)


def problems(path):
    text = path.read_text(encoding="utf-8")
    for target in targets(text):
        if not target:
            yield "an empty link"
            continue
        if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) or target.startswith(("/", "\\")):
            yield f"{target}: leads out of the package"
            continue
        name, _, anchor = target.partition("#")
        linked = (path.parent / name) if name else path
        if name and not linked.is_file():
            yield f"{target}: no file {name} beside {path.name}"
            continue
        if anchor and linked.suffix == ".md" and anchor not in anchors(linked.read_text(encoding="utf-8")):
            yield f"{target}: no heading #{anchor} in {linked.name}"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = Path(sys.argv[1])
    if not path.is_file():
        print(f"doc-links: no file {path}", file=sys.stderr)
        return 1
    bad = list(problems(path))
    for problem in bad:
        print(f"doc-links: {path.name}: {problem}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
