#!/usr/bin/env python3
"""Imports gds2txt --mnemosyne exports into a fresh Mnemosyne data folder
through Mnemosyne's own "Tab-separated text" importer (its Python API, no
window) and checks what every card shows of its fields against the
library's text.

    mnemosyne_test.py GDS2TXT
"""
import html.parser
import os
import sys
import tempfile

import tricky_library as t
from mnemosyne_import import imported


class Shown(html.parser.HTMLParser):
    """What a card shows of a field, which Mnemosyne keeps and shows as
    HTML: its text with every reference turned into its character and each
    <br> a line break; any other element (<b>, <img>) is markup the library
    did not mean, kept apart in elements."""

    def __init__(self, field):
        super().__init__(convert_charrefs=True)
        self.text, self.elements = "", []
        self.feed(field)
        self.close()

    def handle_starttag(self, tag, attrs):
        if tag == "br":
            self.text += "\n"
        else:
            self.elements.append(tag)

    def handle_endtag(self, tag):
        self.elements.append("/" + tag)

    def handle_data(self, data):
        self.text += data


def shown(fact):
    return {k: (Shown(v).text, Shown(v).elements) for k, v in fact.items()}


def as_mnemosyne_shows(text, last):
    """A field's text as a card must show it: the library's, but a TAB a
    space (a field holds none), each line break one; an empty last field a
    line break (Mnemosyne refuses a line whose last field is empty)."""
    text = text.replace("\t", " ").replace("\r\n", "\n").replace("\r", "\n")
    return ("\n" if last and text == "" else text, [])


def expected_facts(records, phonetic):
    facts = []
    for word, ph, meaning in records:
        word = t.field_text(word)
        if not word:
            continue  # left out
        fact = {"f": as_mnemosyne_shows(word, False)}
        if phonetic:
            fact["p_1"] = as_mnemosyne_shows(t.field_text(ph), False)
            fact["m_1"] = as_mnemosyne_shows(t.field_text(meaning), True)
        else:
            fact["b"] = as_mnemosyne_shows(t.field_text(meaning), True)
        # Mnemosyne keeps no empty field: it reads as empty when missing.
        facts.append({k: v for k, v in fact.items() if v[0]})
    return facts


def main():
    gds2txt = sys.argv[1]
    check = t.Checker()
    with tempfile.TemporaryDirectory() as scratch:
        # Whatever Mnemosyne keeps besides its data folder stays in here.
        os.environ["HOME"] = scratch
        os.environ["XDG_CONFIG_HOME"] = os.path.join(scratch, ".config")
        os.environ["XDG_DATA_HOME"] = os.path.join(scratch, ".local", "share")
        for name, records in (("tricky", t.tricky()), ("plain", t.plain(50000))):
            source = os.path.join(scratch, name + ".gds")
            t.write_library(source, records)
            for option in ([], ["-n"]):
                out = os.path.join(scratch, name + "".join(option))
                os.mkdir(out)
                err, _ = t.run_gds2txt(gds2txt, ["--mnemosyne", "-d", out] + option + [source])
                left_out = sum(1 for r in records if not t.field_text(r[0]))
                if left_out:
                    check.equal("%s %s: summary" % (name, option), err.split(": ", 1)[1],
                                "%d entries, %d empty entry left out\n" %
                                (len(records) - left_out, left_out))
                export = os.path.join(out, name + ".txt")
                with open(export, "rb") as f:
                    check.equal("%s %s: no byte-order mark" % (name, option), f.read(3) != b"\xef\xbb\xbf", True)
                facts, errors, seconds = imported(export, os.path.join(out, "data"))
                print("%s %s: Mnemosyne imported %d facts in %.1f s" % (name, option, len(facts), seconds))
                check.equal("%s %s: errors shown" % (name, option), errors, [])
                expected = expected_facts(records, not option)
                check.equal("%s %s: facts" % (name, option), len(facts), len(expected))
                for i, (got, want) in enumerate(zip(facts, expected)):
                    check.equal("%s %s: fact %d" % (name, option, i), shown(got), want)
    check.done()


main()
