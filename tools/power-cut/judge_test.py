#!/usr/bin/env python3
"""Shows that data.py's judge sees each fault it names: a disk as a sound
heal leaves it passes, and the same disk with one kind of damage fails.

  judge_test.py DIR   DIR: what data.py make made
"""
import contextlib
import io
import os
import shutil
import sys
import tempfile

import data


def sound_disk(top, dump, order, appended):
    """DUMP as a heal of an append cut off after APPENDED libraries, of
    which HEALED bytes of the next were taken out, leaves it; and the second
    boot's output that goes with it."""
    shutil.copytree(os.path.join(top, "disk"), dump)
    output = []
    for d in data.SHARED_DIRS:
        exports = data.load(top, d)
        whole = b"".join(exports[order[i % len(order)]] for i in range(appended))
        next_one = exports[order[appended % len(order)]]
        cut_off = next_one[: len(next_one) // 2]
        body = data.EARLIER_SHARED[d] + whole
        with open(os.path.join(dump, d, data.SHARED), "wb") as f:
            f.write(body + exports["after"])
        output += ["before %s size %d records user.gds2txt.journal" % (d, len(body) + len(cut_off)),
                   "gds2txt: /data/%s/%s: an earlier conversion was cut off; its {:,} bytes "
                   "were removed".format(len(cut_off)) % (d, data.SHARED),
                   "status %s 0" % d, "after %s records " % d]
    return output


def add(path, data_):
    with open(path, "ab") as f:
        f.write(data_)


def swap_two(path, top):
    exports = data.load(top, "shared")
    body = open(path, "rb").read()
    a, b = exports["small-000"], exports["small-001"]
    with open(path, "wb") as f:
        f.write(body.replace(a + b, b + a, 1))


SHARED = os.path.join("shared", data.SHARED)
# Each row: the damage, and a piece of what the judge must say of it.
CASES = [
    ("the bytes of a cut-off library stay",
     lambda dump, top, out: (add(os.path.join(dump, SHARED), b"large-1:0\t/ph"), out), "byte "),
    ("bytes taken out without a word",
     lambda dump, top, out: (None, [l for l in out if "cut off" not in l or "shared-u" in l]),
     "and the heal said 0"),
    ("the heal says another number",
     lambda dump, top, out: (None, [l.replace("; its ", "; its 1") for l in out]), "and the heal said 1"),
    ("the heal leaves the file as it is",
     lambda dump, top, out: (None, [l.replace("; its ", " at byte 9, but; its ")
                                    for l in out]), "the heal said"),
    ("the earlier content lost",
     lambda dump, top, out: (open(os.path.join(dump, SHARED), "r+b").truncate(0), out),
     "earlier content"),
    ("whole exports out of their order",
     lambda dump, top, out: (swap_two(os.path.join(dump, SHARED), top), out), "order"),
    ("a journal record left",
     lambda dump, top, out: (None, out + ["after shared records user.gds2txt.journal"]),
     "journal record is left"),
    ("a per-source export torn",
     lambda dump, top, out: (open(os.path.join(dump, "own", "large-2.txt"), "r+b").truncate(4096), out),
     "own/large-2.txt"),
    ("a per-source export gone",
     lambda dump, top, out: (os.remove(os.path.join(dump, "own", "small-007.txt")), out),
     "own/small-007.txt is missing"),
    ("a dictionary torn",
     lambda dump, top, out: (open(os.path.join(dump, "dict", "large-2", "large-2.dict"), "r+b")
                             .truncate(0), out), "dict/large-2 is neither"),
    ("a dictionary's file gone",
     lambda dump, top, out: (os.remove(os.path.join(dump, "dict", "small-009", "small-009.idx")),
                             out), "dict/small-009 is neither"),
    ("a dictionary gone",
     lambda dump, top, out: (shutil.rmtree(os.path.join(dump, "dict", "small-011")), out),
     "dict/small-011 is missing"),
    ("a hidden dictionary folder left",
     lambda dump, top, out: (os.mkdir(os.path.join(dump, "dict", ".gds2txt-0a9b8c")), out),
     "hidden leftover"),
    ("a hidden copy left",
     lambda dump, top, out: (add(os.path.join(dump, "own", ".gds2txt-a1b2c3"), b"x"), out),
     "hidden leftover"),
    ("a hidden folder left",
     lambda dump, top, out: (os.mkdir(os.path.join(dump, "own", ".gds2txt-d4e5f6")), out),
     "hidden leftover"),
    ("a run of the second boot failed",
     lambda dump, top, out: (None, [l.replace("status shared-u 0", "status shared-u 1")
                                    for l in out]), "status shared-u 1"),
    ("a source changed",
     lambda dump, top, out: (add(os.path.join(dump, "lib", "small-003.gds"), b"\0" * 128), out),
     "lib/small-003.gds changed"),
]


def verdict(top, dump, output):
    path = os.path.join(dump, "..", "output")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(output) + "\n")
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        status = data.judge(top, dump, path)
    return status, said.getvalue()


def main(top):
    order = [n for n, _ in data.libraries()]
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        for appended in (0, 1, len(order) + 26):
            dump = os.path.join(scratch, "sound-%d" % appended)
            status, said = verdict(top, dump, sound_disk(top, dump, order, appended))
            if status != 0:
                print("judge_test: a sound disk (%d appended) failed: %s" % (appended, said))
                failed += 1
        for n, (name, damage, expected) in enumerate(CASES):
            dump = os.path.join(scratch, "case-%d" % n)
            output = sound_disk(top, dump, order, 30)
            _, output = damage(dump, top, output)
            status, said = verdict(top, dump, output)
            if status != 1 or expected not in said:
                print("judge_test: %s: the judge said %r (status %d)" % (name, said.strip(), status))
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
