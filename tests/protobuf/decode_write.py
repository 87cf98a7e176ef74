#!/usr/bin/env python3
"""Decodes a remote-write request with protoc and remote.proto beside this script.

  decode_write.py FILE            FILE holds the WriteRequest as it is
  decode_write.py --snappy FILE   FILE holds its snappy block form (a request's body)
prints protoc's text of the WriteRequest. Fails on a body snappy or protoc
cannot read. Importable: decode(body, snappy=True) returns the same text.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def decode(data, compressed=True):
    if compressed:
        import snappy  # python3-snappy
        data = snappy.decompress(data)
    r = subprocess.run(["protoc", "-I", HERE, "--decode=prometheus.WriteRequest", "remote.proto"],
                       input=data, capture_output=True, cwd=HERE, timeout=60)
    if r.returncode != 0:
        raise ValueError("protoc: " + r.stderr.decode())
    return r.stdout.decode()


def main():
    args = sys.argv[1:]
    compressed = args[:1] == ["--snappy"]
    if compressed:
        args = args[1:]
    try:
        sys.stdout.write(decode(open(args[0], "rb").read(), compressed))
    except ValueError as e:
        sys.exit(str(e))


if __name__ == "__main__":
    main()
