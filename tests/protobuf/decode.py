#!/usr/bin/env python3
"""Decodes a delimited MetricFamily stream (a varint length, then the
message, repeated) with protoc and metrics.proto beside this script.

  decode.py FILE     prints the families as protoc's text of a Stream
Each family becomes field 1 of one Stream message (the same length, behind
the field's tag), so one protoc run reads them all. Fails on a truncated
stream or a message protoc cannot parse.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def messages(data):
    i = 0
    while i < len(data):
        n = shift = 0
        while True:
            if i >= len(data):
                sys.exit("truncated length")
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if i + n > len(data):
            sys.exit("truncated message")
        yield data[i:i + n]
        i += n


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def main():
    data = open(sys.argv[1], "rb").read()
    stream = b"".join(b"\x0a" + varint(len(m)) + m for m in messages(data))
    r = subprocess.run(["protoc", "-I", HERE, "--decode=io.prometheus.client.Stream", "metrics.proto"],
                       input=stream, capture_output=True, cwd=HERE, timeout=60)
    if r.returncode != 0:
        sys.exit("protoc: " + r.stderr.decode())
    sys.stdout.write(r.stdout.decode())


if __name__ == "__main__":
    main()
