#!/usr/bin/python3
"""Reads a page of a run (shd-harness --html) as a checker that trusts
nothing in it, and says what it found.

    html_page_check.py PAGE

Prints one JSON object and exits 0 when the page is sound, 1 when it is not:
  errors     what makes the page unsound: an element left open or closed out
             of order, text after the document's end, a page that does not end
             in </html> (cut short), anything that would fetch (an attribute
             with a URL other than data: or #fragment, a <link>, <base>,
             <iframe>, <object>, <embed>, <form>), an event handler attribute,
             more than one script, or a script that the page's content security
             policy does not admit by its SHA-256 digest
  verdicts   the verdict table's rows: [test case, verdict, reason]
  statuses   the status cell of every exchange shown, in page order
  judged     the status lines of the judged exchanges' evidence
  exit       the exit status the page names
  summary    the summary line

windows_program_test.py imports it for the Windows program's pages.
"""

import base64
import hashlib
import html.parser
import json
import re
import sys

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
FETCHING = {"link", "base", "iframe", "object", "embed", "form", "frame", "audio", "video", "source"}
URL_ATTRIBUTES = {"src", "href", "srcset", "action", "formaction", "poster", "data", "xlink:href", "background",
                  "ping"}


class PageReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.errors = []
        self.stack = []
        self.ended = False
        self.scripts = []
        self.csp = None
        self.verdicts = []
        self.statuses = []
        self.judged = []
        self.texts = {}  # id -> text
        self._capture = []  # [(tag depth, kind, list to append text to)]
        self._row = None
        self._cell = None
        self._in_verdicts = False
        self._in_script = False
        self._evidence_dt = None

    def error_at(self, message):
        line, column = self.getpos()
        self.errors.append("line %d, column %d: %s" % (line, column + 1, message))

    def check_attributes(self, tag, attrs):
        for name, value in attrs:
            name = name.lower()
            if name.startswith("on"):
                self.error_at("<%s> has an event handler attribute %s" % (tag, name))
            if name in URL_ATTRIBUTES and value is not None:
                if not (value.startswith("data:") or value.startswith("#")):
                    self.error_at("<%s %s=%r> would fetch" % (tag, name, value[:80]))
            if name == "style" and value and "url(" in value:
                self.error_at("<%s> has a style that names a URL" % tag)
        if tag in FETCHING:
            self.error_at("<%s> would fetch or send" % tag)

    def handle_starttag(self, tag, attrs):
        if self.ended:
            self.error_at("<%s> after the document's end" % tag)
        self.check_attributes(tag, attrs)
        attributes = dict(attrs)
        if tag == "meta" and (attributes.get("http-equiv") or "").lower() == "content-security-policy":
            self.csp = attributes.get("content") or ""
        if tag not in VOID:
            self.stack.append((tag, attributes))
        if tag == "script":
            self._in_script = True
            self.scripts.append("")
        if tag == "table" and attributes.get("id") == "verdicts":
            self._in_verdicts = True
        if self._in_verdicts and tag == "tr" and self._row is None and len(self.stack) >= 2 and \
                any(t == "tbody" for t, _ in self.stack):
            self._row = []
        if self._row is not None and tag == "td":
            self._cell = []
        classes = (attributes.get("class") or "").split()
        if tag == "span" and "status" in classes:
            self._capture.append((len(self.stack), self.statuses, []))
        if "statusline" in classes and tag == "dd":
            self._capture.append((len(self.stack), self.judged, []))
        if attributes.get("id") in ("exit-status", "summary"):
            self._capture.append((len(self.stack), attributes["id"], []))

    def handle_startendtag(self, tag, attrs):
        # <rect .../> in an inline picture, <meta .../>: no content, no end tag.
        if self.ended:
            self.error_at("<%s/> after the document's end" % tag)
        self.check_attributes(tag, attrs)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1][0] != tag:
            self.error_at("</%s> closes %s" % (tag, "<%s>" % self.stack[-1][0] if self.stack else "nothing"))
            # Find the element it closes, to report once and go on.
            while self.stack and self.stack[-1][0] != tag:
                self.stack.pop()
        if self.stack:
            self.stack.pop()
        depth = len(self.stack)
        while self._capture and self._capture[-1][0] > depth:
            _, target, parts = self._capture.pop()
            text = re.sub(r"\s+", " ", "".join(parts)).strip()
            if isinstance(target, list):
                target.append(text)
            else:
                self.texts[target] = text
        if tag == "script":
            self._in_script = False
        if tag == "td" and self._cell is not None and self._row is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        if tag == "tr" and self._row is not None:
            # #, test case, verdict, time, reason: the time differs from run to run.
            if len(self._row) >= 5:
                self.verdicts.append([self._row[1], self._row[2], self._row[4]])
            self._row = None
        if tag == "table" and self._in_verdicts:
            self._in_verdicts = False
        if tag == "html" and not self.stack:
            self.ended = True

    def handle_data(self, data):
        if self.ended and data.strip():
            self.error_at("text after the document's end")
        if self._in_script:
            self.scripts[-1] += data
        if self._cell is not None:
            self._cell.append(data)
        for _, _, parts in self._capture:
            parts.append(data)


def read_page(path):
    with open(path, "rb") as page:
        raw = page.read()
    reader = PageReader()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        reader.errors.append("not UTF-8: %s" % error)
        text = raw.decode("utf-8", "replace")
    if not text.startswith("<!DOCTYPE html>"):
        reader.errors.append("does not start with <!DOCTYPE html>")
    reader.feed(text)
    reader.close()
    if not reader.ended:
        reader.errors.append("cut short: the document does not end in </html> (open: %s)" %
                             [tag for tag, _ in reader.stack])
    if reader.csp is None:
        reader.errors.append("no content security policy")
    else:
        if "default-src 'none'" not in reader.csp:
            reader.errors.append("the content security policy does not forbid other sources: %r" % reader.csp)
        for script in reader.scripts:
            digest = "'sha256-%s'" % base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode()
            if digest not in reader.csp:
                reader.errors.append("the script's digest %s is not in the content security policy" % digest)
    if len(reader.scripts) > 1:
        reader.errors.append("%d scripts" % len(reader.scripts))
    return {
        "errors": reader.errors,
        "verdicts": reader.verdicts,
        "statuses": reader.statuses,
        "judged": reader.judged,
        "exit": reader.texts.get("exit-status"),
        "summary": reader.texts.get("summary"),
    }


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    found = read_page(sys.argv[1])
    print(json.dumps(found, ensure_ascii=False))
    sys.exit(1 if found["errors"] else 0)


if __name__ == "__main__":
    main()
