#!/usr/bin/env python3
"""The data disk of tools/power-cut-test: what goes on it, and the judge of
what a power cut and the run after it left there.

  data.py make DIR GDS2TXT   the disk's files in DIR/disk, every library's
                             exports and dictionaries (made by GDS2TXT, one
                             library at a time) in DIR/exports
  data.py judge DIR DUMP OUTPUT
                             DUMP: the disk's files after the second boot;
                             OUTPUT: what the second boot's job printed.
                             Prints one line (what was found of the cut
                             append, and the verdict); exits 1 on a fault.

A library is a 290-byte header and 128-byte records: the word (30 bytes at
0), the phonetic (30 at 30), the meaning (40 at 60, GBK) and two trailers
(6 at 100, 22 at 106), each field NUL-padded. The first word of a library
names it, so a library's export is found by its first line.
"""
import functools
import os
import re
import shutil
import subprocess
import sys

HEADER_SIZE = 290
RECORD_SIZE = 128
SHARED = "导出的单词库.txt"
# The shared folders: the appended batch writes the library's own bytes to
# one, UTF-8 to the other (one file keeps one encoding).
SHARED_DIRS = {"shared": [], "shared-u": ["-u"]}
# The per-source batches alternate between these, so that each replaces an
# export with another one.
OWN_OPTIONS = {"full": [], "no-phonetic": ["-n"]}
# Likewise for the dictionaries (a folder of three files for each library);
# the earlier ones are those without the phonetic.
DICT_OPTIONS = {"dict-full": ["--stardict"], "dict-no-phonetic": ["--stardict", "-n"]}
EARLIER_SHARED = {
    "shared": "earlier\t/ˈɜːlɪə/ 以前的\r\n".encode("gbk", errors="replace"),
    "shared-u": "earlier\t/ˈɜːlɪə/ 以前的\r\n".encode("utf-8"),
}


def record(word, phonetic, meaning):
    fields = [(word, 30), (phonetic, 30), (meaning, 40)]
    r = b"".join(f[:size].ljust(size, b"\0") for f, size in fields)
    return r + b"T" * 28


def library(name, count):
    header = bytes(ord("A") + i % 26 for i in range(HEADER_SIZE))
    records = []
    for i in range(count):
        meaning = ("释义%d 第%d条" % (i, i % 97)).encode("gbk")
        records.append(record(b"%s:%d" % (name.encode(), i), b" ph%d " % (i % 1000), meaning))
    return header + b"".join(records)


# The appended order: large libraries among the small ones, so that a cut
# lands in a large one often, and between two small ones too.
def libraries():
    large = [("large-1", 100000), ("large-2", 50000), ("large-3", 20000)]
    small = [("small-%03d" % i, 1 + (i * 7) % 40) for i in range(150)]
    order = []
    for n, lib in enumerate(large):
        order += small[n * 50 : n * 50 + 25] + [lib] + small[n * 50 + 25 : n * 50 + 50]
    return order


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def export(gds2txt, path, options):
    return subprocess.run([gds2txt, "-q", "-c", *options, path], check=True,
                          stdout=subprocess.PIPE).stdout


def make(top, gds2txt):
    disk, exports = os.path.join(top, "disk"), os.path.join(top, "exports")
    order = libraries() + [("after", 3)]
    for name, count in order:
        write(os.path.join(disk, "lib" if name != "after" else "after", name + ".gds"),
              library(name, count))
    write(os.path.join(disk, "order"),
          "".join("/data/lib/%s.gds\n" % name for name, _ in order[:-1]).encode())
    for d, data in EARLIER_SHARED.items():
        write(os.path.join(disk, d, SHARED), data)
    for name, _ in order:
        src = os.path.join(disk, "lib" if name != "after" else "after", name + ".gds")
        if name != "after":
            write(os.path.join(disk, "own", name + ".txt"),
                  b"earlier export of %s\r\n" % name.encode())
        for kind, options in list(SHARED_DIRS.items()) + list(OWN_OPTIONS.items()):
            write(os.path.join(exports, kind, name), export(gds2txt, src, options))
        for kind, options in DICT_OPTIONS.items():
            os.makedirs(os.path.join(exports, kind), exist_ok=True)
            subprocess.run([gds2txt, "-q", *options, "-d", os.path.join(exports, kind), src],
                           check=True)
        if name != "after":
            shutil.copytree(os.path.join(exports, "dict-no-phonetic", name),
                            os.path.join(disk, "dict", name))


@functools.lru_cache(maxsize=None)
def load(top, kind):
    folder = os.path.join(top, "exports", kind)
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}


def split_exports(data, exports):
    """The names of the whole exports that DATA is made of, in order, or the
    offset where it stops being one."""
    by_first_line = {e[: e.index(b"\n") + 1]: name for name, e in exports.items()}
    names, at = [], 0
    while at < len(data):
        end = data.find(b"\n", at)
        name = by_first_line.get(data[at : end + 1]) if end >= 0 else None
        if name is None or not data.startswith(exports[name], at):
            return names, at
        names.append(name)
        at += len(exports[name])
    return names, None


def before_heal(output):
    """What the second boot's job found before it ran gds2txt: per shared
    folder, the file's size and the journal records (attributes, hidden
    files) it found."""
    found = {}
    for line in output.splitlines():
        m = re.match(r"before (\S+) size (\d+) records(.*)$", line)
        if m:
            found[m.group(1)] = (int(m.group(2)), m.group(3).split())
    return found


def judge_shared(top, dump, d, output, order):
    """Faults of one shared file, and a few words on what its heal did."""
    exports = load(top, d)
    data = open(os.path.join(dump, d, SHARED), "rb").read()
    earlier = EARLIER_SHARED[d]
    healed = re.findall(r"gds2txt: /data/%s/%s: an earlier conversion was cut off(.*)"
                        % (re.escape(d), re.escape(SHARED)), output)
    # What the heal said goes with any fault of the file's content.
    heal = " (the heal said 'cut off%s')" % healed[0] if healed else " (no heal said)"
    if not data.startswith(earlier):
        return ["%s: the earlier content is not at its start%s" % (d, heal)], ""
    names, stop = split_exports(data[len(earlier) :], exports)
    if stop is not None:
        return ["%s: byte %d is not the start of a whole library's export (after %d)%s"
                % (d, len(earlier) + stop, len(names), heal)], ""
    if not names or names[-1] != "after":
        return ["%s: the last run's library is not at its end" % d], ""
    expected = [order[i % len(order)] for i in range(len(names) - 1)]
    if names[:-1] != expected:
        return ["%s: whole exports, but not in the order they were appended%s" % (d, heal)], ""
    size, records = before_heal(output).get(d, (None, []))
    if size is None:
        return ["%s: the second boot did not report the file's size" % d], ""
    faults = []
    kept = len(data) - len(exports["after"])
    said = re.match(r"; its ([\d,]+) bytes were removed$", healed[0]) if healed else None
    if healed and not said:
        faults.append("%s: the heal said 'cut off%s'" % (d, healed[0]))
    removed = int(said.group(1).replace(",", "")) if said else 0
    if size - removed != kept:
        faults.append("%s: %d bytes were taken out, and the heal said %d" % (d, size - kept, removed))
    if [line for line in output.splitlines() if line.startswith("after %s " % d) and
            line.split()[2:] != ["records"]]:
        faults.append("%s: a journal record is left after the heal" % d)
    if said:
        words = "record found, %s bytes healed" % said.group(1)
    else:
        words = "record found, nothing removed" if records else "no record"
    return faults, "%s: %s" % (d, words)


def judge_own(top, dump, order):
    kinds = {kind: load(top, kind) for kind in OWN_OPTIONS}
    faults = []
    for name in order:
        path = os.path.join(dump, "own", name + ".txt")
        data = open(path, "rb").read() if os.path.exists(path) else None
        whole = [b"earlier export of %s\r\n" % name.encode()] + [kinds[k][name] for k in kinds]
        if data not in whole:
            faults.append("own/%s.txt is %s" % (name, "missing" if data is None else
                          "neither the earlier export nor a whole new one (%d bytes)" % len(data)))
    return faults


def same_file(a, b):
    return os.path.exists(b) and open(a, "rb").read() == open(b, "rb").read()


def folder_files(folder):
    if not os.path.isdir(folder):
        return None
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def judge_dicts(top, dump, order):
    faults = []
    for name in order:
        found = folder_files(os.path.join(dump, "dict", name))
        whole = [folder_files(os.path.join(top, "exports", kind, name)) for kind in DICT_OPTIONS]
        if found not in whole:
            faults.append("dict/%s is %s" % (name, "missing" if found is None else
                          "neither the earlier dictionary nor a whole new one (%s)" %
                          ", ".join("%s: %d bytes" % (n, len(b)) for n, b in found.items())))
    return faults


def leftovers(dump):
    found = []
    for folder, dirs, files in os.walk(dump):
        for n in dirs + files:
            if n.startswith(".gds2txt-"):
                found.append(os.path.relpath(os.path.join(folder, n), dump))
    return found


def judge(top, dump, output_path):
    output = open(output_path, encoding="utf-8", errors="replace").read()
    order = [n for n, _ in libraries()]
    faults, words = [], []
    for line in output.splitlines():
        if line.startswith("status ") and not line.endswith(" 0"):
            faults.append("the second boot's " + line)
    for d in SHARED_DIRS:
        f, w = judge_shared(top, dump, d, output, order)
        faults += f
        words.append(w)
    faults += judge_own(top, dump, order)
    faults += judge_dicts(top, dump, order)
    faults += ["hidden leftover %s" % p for p in leftovers(dump)]
    for name, _ in libraries():
        path = os.path.join("lib", name + ".gds")
        if not same_file(os.path.join(top, "disk", path), os.path.join(dump, path)):
            faults.append("the source %s changed" % path)
    print("; ".join([w for w in words if w] + faults[:3] + (["..."] if len(faults) > 3 else [])))
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "judge":
        sys.exit(judge(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit("usage: data.py make DIR GDS2TXT | judge DIR DUMP OUTPUT")
