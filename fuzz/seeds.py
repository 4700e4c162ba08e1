#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<name>/ from the string literals of the parser tests.

Each seed is a split byte followed by a sample: 0 (one read) and 1 (one byte per read), so the
fuzzer starts from both the whole and the fully cut form. Run again after the tests change.
"""
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# harness -> test sources whose literals seed it
SOURCES = {
    "wireprotocol": ["tests/device/tst_wireprotocol.cpp"],
    "commandcodec": ["tests/command/tst_commandcodec.cpp"],
    "hello": ["tests/audio/tst_hello.cpp"],
    "resp": ["tests/redis/tst_resp.cpp", "tests/redis/tst_redisclient.cpp"],
    "httprequest": ["tests/http/tst_httpparser.cpp"],
    "multipart": ["tests/http/tst_httpparser.cpp"],
    "urlencoded": ["tests/http/tst_httpparser.cpp"],
    "wsrequest": ["tests/peer/tst_wsgateway.cpp"],
    "upstream": ["tests/peer/tst_upstreamprotocol.cpp"],
    "linkfile": ["tests/peer/tst_qvinit.cpp"],
    "unuselist": ["tests/device/tst_devicelink.cpp"],
}

LITERAL = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", '"': b'"', "\\": b"\\", "'": b"'"}


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2:])
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        elif n in "01234567" and re.match(r"[0-7]{1,3}", text[i + 1:]).group(0) != "0":
            m = re.match(r"[0-7]{1,3}", text[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += ESCAPES.get(n, n.encode())
            i += 2
    return bytes(out)


def source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def literals(path):
    """String literals of a source, adjacent ones joined as the compiler joins them."""
    src = source(path)
    joined, end = None, None
    for m in LITERAL.finditer(src):
        raw, plain = m.group(1), m.group(2)
        value = raw.encode() if raw is not None else unescape(plain)
        if joined is not None and src[end:m.start()].strip() == "":
            joined += value
        else:
            if joined is not None:
                yield joined
            joined = value
        end = m.end()
    if joined is not None:
        yield joined


def samples(name):
    seen = []
    for path in SOURCES[name]:
        for s in literals(path):
            if len(s) >= 2 and s not in seen:
                seen.append(s)
    extra = []
    if name in ("commandcodec", "hello", "wsrequest"):
        # JSON texts of the tests, also in the length framing these readers expect
        extra = [str(len(s)).encode() + b"\n" + s for s in seen if s.startswith(b"{")]
    if name == "multipart":
        # boundary line first, then the body that uses it
        bounds = {m.group(1) for s in seen for m in re.finditer(rb"boundary=\"?([^\";\r\n ]+)", s)}
        for path in SOURCES[name]:
            bounds |= {m.group(1).encode() for m in re.finditer(r'Boundary\s*=\s*"([^"]+)"', source(path))}
        extra = [b + b"\n" + s for b in sorted(bounds) for s in seen if b"--" + b in s]
        seen = []
    return seen + extra


def main():
    for name in SOURCES:
        out = os.path.join(ROOT, "fuzz", "corpus", name)
        os.makedirs(out, exist_ok=True)
        for old in os.listdir(out):
            os.remove(os.path.join(out, old))
        count = 0
        for s in samples(name)[:60]:
            for how in (b"\0", b"\1"):
                data = how + s
                with open(os.path.join(out, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
                    f.write(data)
                count += 1
        print(f"{name}: {count} seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
