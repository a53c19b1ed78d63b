#!/usr/bin/env python3
"""Builds StarDict dictionaries with gds2txt --stardict and looks every word
up with sdcv, checking the phonetic and the meaning it shows.

    stardict_test.py GDS2TXT
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import tricky_library as t


def expected_entries(records):
    """Word -> (phonetic, meaning) as the dictionary must hold them: one
    entry per word, the phonetics that differ joined by ", ", the meanings
    by LF, line ends as LF; no entry for a record without a word, nor for
    one with neither a phonetic nor a meaning."""
    entries = {}
    for word, phonetic, meaning in records:
        word = t.field_text(word).replace("\t", " ").replace("\r", " ").replace("\n", " ")
        if not word:
            continue
        phonetic = t.field_text(phonetic).replace("\r\n", "\n").replace("\r", "\n")
        meaning = t.field_text(meaning).replace("\r\n", "\n").replace("\r", "\n")
        if not phonetic and not meaning:
            continue
        if word in entries:
            phonetics, meanings = entries[word]
            if phonetic and phonetic not in phonetics:
                phonetics.append(phonetic)
            meanings.append(meaning)
        else:
            entries[word] = ([phonetic] if phonetic else [], [meaning])
    return {w: (", ".join(p), "\n".join(m)) for w, (p, m) in entries.items()}


def verify(ifo):
    """What stardict-verify, StarDict's own checker, says of a dictionary
    that is not all right: its warnings and errors."""
    p = subprocess.run(["/usr/lib/stardict-tools/stardict-verify", ifo], capture_output=True,
                       text=True, timeout=600)
    said = [line for line in (p.stdout + p.stderr).splitlines()
            if "warning" in line.lower() or "error" in line.lower()]
    return p.returncode, said


def look_up(dictionary, words):
    """What sdcv shows for each word, exact matches only: a list of its
    JSON results per word (sdcv prints one line for each word it is
    given)."""
    results = []
    for i in range(0, len(words), 2000):
        chunk = words[i:i + 2000]
        p = subprocess.run(["sdcv", "-n", "-j", "-e", "--data-dir", dictionary, "--"] + chunk,
                           capture_output=True, text=True, timeout=600,
                           env=dict(os.environ, HOME=os.path.dirname(dictionary)))
        if p.returncode != 0:
            sys.exit("sdcv: exit %d\n%s" % (p.returncode, p.stderr))
        results += [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
    return results


def main():
    gds2txt = sys.argv[1]
    check = t.Checker()
    with tempfile.TemporaryDirectory() as scratch:
        for name, records in (("tricky", t.tricky()), ("plain", t.plain(50000))):
            source = os.path.join(scratch, name + ".gds")
            t.write_library(source, records)
            err, seconds = t.run_gds2txt(gds2txt, ["--stardict", "-d", scratch, source])
            print("%s: gds2txt wrote the dictionary in %.2f s: %s" % (name, seconds, err.strip()))
            folder = os.path.join(scratch, name)
            check.equal(name + ": files", sorted(os.listdir(folder)),
                        [name + ".dict", name + ".idx", name + ".ifo"])
            check.equal(name + ": stardict-verify", verify(os.path.join(folder, name + ".ifo")),
                        (0, []))
            expected = expected_entries(records)
            left_out = sum(1 for r in records if not t.field_text(r[0]) or
                           not t.field_text(r[1]) and not t.field_text(r[2]))
            if left_out:
                check.equal(name + ": left out", ", %d empty entries left out" % left_out in err,
                            True)
            words = list(expected)
            # One word on the command line, as a user looks it up.
            shown = subprocess.run(["sdcv", "-n", "--data-dir", folder, "-e", words[0]],
                                   capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, HOME=scratch)).stdout
            check.equal(name + ": " + words[0] + " on the command line",
                        expected[words[0]][1].split("\n")[0] in shown, True)
            started = time.monotonic()
            results = look_up(folder, words)
            print("%s: sdcv looked up %d words in %.2f s" % (name, len(words),
                                                             time.monotonic() - started))
            check.equal(name + ": lookups", len(results), len(words))
            for word, found in zip(words, results):
                phonetic, meaning = expected[word]
                # sdcv shows a "tm" definition as the phonetic in brackets on
                # a line of its own (none when it is empty), then the meaning.
                shown = [r["definition"] for r in found if r["word"] == word]
                lines = (["[" + phonetic + "]"] if phonetic else []) + ([meaning] if meaning else [])
                check.equal(name + ": " + repr(word), shown, ["\n" + "\n".join(lines)])
        # Appended: one dictionary to which each library adds its words,
        # merged with the entries already there.
        appended = os.path.join(scratch, "appended")
        os.mkdir(appended)
        tricky = os.path.join(scratch, "tricky.gds")
        for _ in range(2):
            t.run_gds2txt(gds2txt, ["--stardict", "-a", "-d", appended, tricky])
        folder = os.path.join(appended, "导出的单词库")
        check.equal("appended: stardict-verify", verify(os.path.join(folder, "导出的单词库.ifo")),
                    (0, []))
        records = t.tricky() * 2
        expected = expected_entries(records)
        for word, found in zip(expected, look_up(folder, list(expected))):
            phonetic, meaning = expected[word]
            lines = (["[" + phonetic + "]"] if phonetic else []) + ([meaning] if meaning else [])
            check.equal("appended: " + repr(word),
                        [r["definition"] for r in found if r["word"] == word],
                        ["\n" + "\n".join(lines)])

        # A library named in GBK bytes, as one unpacked from an old archive
        # is on Linux: its dictionary is named in UTF-8, and sdcv takes its
        # folder itself.
        source = os.path.join(os.fsencode(scratch), t.g("词库") + b".gds")
        records = t.plain(3)
        t.write_library(source, records)
        t.run_gds2txt(gds2txt, ["--stardict", "-d", scratch, source])
        folder = os.path.join(scratch, "词库")
        check.equal("GBK name: files", sorted(os.listdir(folder)),
                    ["词库.dict", "词库.idx", "词库.ifo"])
        check.equal("GBK name: stardict-verify", verify(os.path.join(folder, "词库.ifo")), (0, []))
        expected = expected_entries(records)
        for word, found in zip(expected, look_up(folder, list(expected))):
            phonetic, meaning = expected[word]
            check.equal("GBK name: " + word, [r["definition"] for r in found if r["word"] == word],
                        ["\n[%s]\n%s" % (phonetic, meaning)])
    check.done()


main()
