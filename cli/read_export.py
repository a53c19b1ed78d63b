#!/usr/bin/env python3
"""Reads an export back as the program it is for reads it, for the tests:
Anki's and CSV with Python's csv module, a parser that owes nothing to our
own code; Mnemosyne's through Mnemosyne's own importer; a StarDict
dictionary through sdcv.

    read_export.py anki|csv|mnemosyne FILE
    read_export.py stardict FOLDER

Prints the records, each field followed by 0x1F and each record by 0x1E,
as UTF-8. For anki, lines that Anki takes for headers or comments are
passed over; for csv, the byte-order mark is, and the header row is a
record. For mnemosyne, each card's fields in the order of the file, as the
card shows them (the word, then the pronunciation and meaning, or the
back), with any element other than a line break as "<tag>". For stardict,
each headword of the index in its order, with the definition sdcv shows
for it. Debian's own python3 reads Mnemosyne's, where Mnemosyne lives.
"""
import csv
import html.parser
import io
import json
import os
import subprocess
import sys
import tempfile


class Shown(html.parser.HTMLParser):
    """A field as a card shows its HTML: references turned into their
    characters, <br> a line break, any other element spelt out."""

    def __init__(self, field):
        super().__init__(convert_charrefs=True)
        self.text = ""
        self.feed(field)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.text += "\n" if tag == "br" else "<" + tag + ">"

    def handle_endtag(self, tag):
        self.text += "</" + tag + ">"

    def handle_data(self, data):
        self.text += data


def mnemosyne_rows(path):
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["HOME"] = scratch
        os.environ["XDG_CONFIG_HOME"] = os.path.join(scratch, ".config")
        os.environ["XDG_DATA_HOME"] = os.path.join(scratch, ".local", "share")
        from mnemosyne_import import imported
        facts, said, _ = imported(path, os.path.join(scratch, "data"))
    if said:
        sys.exit("Mnemosyne said: %r" % said)
    rows = []
    for fact in facts:
        # A vocabulary fact (the meaning is never empty: an empty one is
        # written <br>), or a front-and-back one; an empty field is kept as
        # none.
        keys = ("f", "p_1", "m_1") if "m_1" in fact else ("f", "b")
        rows.append([Shown(fact.get(key, "")).text for key in keys])
    return rows


def stardict_rows(folder):
    name = os.path.basename(os.path.normpath(folder))
    with open(os.path.join(folder, name + ".idx"), "rb") as f:
        idx = f.read()
    words, at = [], 0
    while at < len(idx):
        end = idx.index(b"\0", at)
        words.append(idx[at:end].decode("utf-8"))
        at = end + 9
    p = subprocess.run(["sdcv", "-n", "-j", "-e", "--data-dir", folder, "--"] + words,
                       capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, HOME=folder))
    if p.returncode != 0:
        sys.exit("sdcv: exit %d\n%s" % (p.returncode, p.stderr))
    found = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
    return [[w] + [r["definition"] for r in results if r["word"] == w]
            for w, results in zip(words, found)]


kind, path = sys.argv[1], sys.argv[2]
if kind in ("mnemosyne", "stardict"):
    rows = mnemosyne_rows(path) if kind == "mnemosyne" else stardict_rows(path)
    out = "".join("".join(field + "\x1f" for field in row) + "\x1e" for row in rows)
    sys.stdout.buffer.write(out.encode("utf-8"))
    sys.exit(0)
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
