"""Libraries for the tests that hand gds2txt's exports to the real programs
that read them (Mnemosyne, sdcv): made here as bytes, with what each field
must read as once decoded.

A record is 128 bytes: word 30, phonetic 30, meaning 40, then trailers; a
library is a 290-byte header and its records. Text is GBK.
"""
import os
import subprocess
import sys
import time

HEADER_SIZE = 290
FIELDS = ((0, 30), (30, 30), (60, 40))


def record(word, phonetic, meaning):
    r = bytearray(b"T" * 128)
    for (offset, width), value in zip(FIELDS, (word, phonetic, meaning)):
        value = value[:width]
        r[offset:offset + width] = value + bytes(width - len(value))
    return bytes(r)


def library(records):
    header = bytes((ord("A") + i % 26) for i in range(HEADER_SIZE))
    return header + b"".join(record(*r) for r in records)


def field_text(raw):
    """What gds2txt takes of a field: up to the first NUL, less the bytes of
    0x20 and below at both ends, decoded as code page 936 (GB18030 agrees
    with it on every pair used here)."""
    raw = raw.split(b"\0")[0]
    while raw and raw[0] <= 0x20:
        raw = raw[1:]
    while raw and raw[-1] <= 0x20:
        raw = raw[:-1]
    return raw.decode("gb18030")


def g(text):
    return text.encode("gbk")


def row_pairs():
    """Phonetic bytes from every row 0xA1..0xFE, fifteen pairs to a field:
    the user-defined rows among them. Trails are picked away from the
    places where GB18030 and code page 936 part (rows A6, A8, A9)."""
    pairs = [bytes([row, 0xA1 + (row * 7) % 20]) for row in range(0xA1, 0xFF)]
    return [b"".join(pairs[i:i + 15]) for i in range(0, len(pairs), 15)]


def tricky():
    """(word, phonetic, meaning) as bytes: every awkward entry an export must
    carry whole."""
    rows = row_pairs()
    records = [
        (b"apple", b"'aepl", g("苹果")),
        (b"fruit", b"", g("水果, 果实")),
        (b"quote", b"kw@ut", g('说 "hi" &#65; 吧')),
        (b"semi", b"", g("一; 二　")),  # ends in an ideographic space
        (b"path", b"", g("C:\\new\\table 路径")),
        (b"tabbed", b"", b"a\tb"),
        (b"cr", b"", b"one\rtwo"),
        (b"lf", b"", b"one\ntwo"),
        (b"crlf", b"", g("一\r\n二")),
        (b"#hash", b"h", g("井号")),
        (b"nomeaning", b"n", b""),
        (b"", b"", b""),  # all NUL
        # A literal reference next to the one for a line's last space; a
        # line break before it.
        (b"refs", b"", g("&#12288;\u3000")),
        (b"zeros", b"&#0", g("&#00; &#38;\u3000")),
        (b"brspace", b"", g("abc\r\n\u3000")),
        (b"long", b"", g("一二三四五六七八九十一二三四五六七八九十")),  # 40 bytes
    ]
    assert len(records[-1][2]) == 40
    records += [
        # Text that reads as markup where a program shows HTML.
        (b"<b>bold</b>", b"<i>", b'<img src="a.png">'),
        (b"AT&amp;T", b"&lt;", b"&#38; <br> &nbsp;x"),
        (b"a<b", b"", b"1 > 0 & 0 < 1"),
        # Only a word: nothing for a dictionary to show. The second one's
        # word has entries with content too.
        (b"wordonly", b"", b""),
        (b"apple", b" \t", b"\r\n"),
    ]
    for i, phonetic in enumerate(rows):
        # Words in both cases, which readers sort without case; the last
        # one repeats a word: two entries of one word.
        word = b"apple" if i == len(rows) - 1 else (b"Row%d" if i % 2 else b"row%d") % i
        records.append((word, phonetic, g("第%d行" % i)))
    return records


def plain(count):
    return [(b"word%d" % i, b"f@'netik", g("意思 %d" % i)) for i in range(count)]


def write_library(path, records):
    with open(path, "wb") as f:
        f.write(library(records))


def run_gds2txt(gds2txt, args):
    """Runs gds2txt; exits the test with its output when it fails."""
    started = time.monotonic()
    p = subprocess.run([gds2txt] + args, capture_output=True, timeout=600)
    if p.returncode != 0:
        sys.exit("gds2txt %s: exit %d\n%s" % (" ".join(map(os.fsdecode, args)), p.returncode,
                                             p.stderr.decode(errors="replace")))
    return p.stderr.decode(errors="replace"), time.monotonic() - started


class Checker:
    def __init__(self):
        self.failures = 0

    def equal(self, what, got, expected):
        if got != expected:
            self.failures += 1
            print("FAIL %s:\n  got      %r\n  expected %r" % (what, got, expected))

    def done(self):
        if self.failures:
            sys.exit("%d failures" % self.failures)
        print("all checks passed")
