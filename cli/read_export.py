#!/usr/bin/env python3
"""Reads an export of gds2txt back with Python's csv module, a parser that
owes nothing to gds2txt's own code, for its tests.

    read_export.py anki|csv FILE

Prints the records, each field followed by 0x1F and each record by 0x1E,
as UTF-8. For anki, lines that Anki takes for headers or comments are
passed over; for csv, the byte-order mark is, and the header row is a
record.
"""
import csv
import io
import sys

kind, path = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8", newline="") as f:
    text = f.read()
if kind == "anki":
    # As Anki reads it: a line that starts with '#' outside a quoted field
    # is a header or a comment, wherever it stands.
    kept, quoted = [], False
    for line in text.split("\n"):
        if quoted or not line.startswith("#"):
            kept.append(line)
        quoted ^= line.count('"') % 2 == 1
    rows = csv.reader(io.StringIO("\n".join(kept), newline=""), delimiter="\t")
else:
    if not text.startswith("\ufeff"):
        sys.exit("no byte-order mark")
    rows = csv.reader(io.StringIO(text[1:], newline=""))
out = "".join("".join(field + "\x1f" for field in row) + "\x1e" for row in rows)
sys.stdout.buffer.write(out.encode("utf-8"))
