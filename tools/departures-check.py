#!/usr/bin/python3
"""The fault matrix's departure rows and docs/windows.md's table of them name
the same rows: fails, naming the row, when a departure row has no line in the
table or a line of the table no row.

    tools/departures-check.py [ROOT]
"""

import re
import sys
from pathlib import Path

root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
source = (root / "tests/fault_matrix_test.cpp").read_text(encoding="utf-8")
doc = (root / "docs/windows.md").read_text(encoding="utf-8")

table = re.search(r"^const Departure kDepartures\[\] = \{\n(.*?)^\};", source, re.S | re.M)
if not table:
    sys.exit("departures: no kDepartures table in tests/fault_matrix_test.cpp")
rows = re.findall(r'^    \{"(\w+)",', table.group(1), re.M)

section = re.search(r"^## Where WinINet departs from the fault matrix\n(.*?)(?=^## |\Z)", doc, re.S | re.M)
if not section:
    sys.exit("departures: no section 'Where WinINet departs from the fault matrix' in docs/windows.md")
listed = re.findall(r"^\| `(\w+)` \|", section.group(1), re.M)

status = 0
for name in rows:
    if name not in listed:
        print(f"departures: the row {name} departs on Windows but docs/windows.md's table lacks it")
        status = 1
for name in listed:
    if name not in rows:
        print(f"departures: docs/windows.md lists {name}, which is no departure row of the fault matrix")
        status = 1
for name in {n for n in rows if rows.count(n) > 1} | {n for n in listed if listed.count(n) > 1}:
    print(f"departures: {name} stands twice")
    status = 1
if status == 0:
    print("departures: " + ", ".join(rows) + ": each in docs/windows.md's table")
sys.exit(status)
