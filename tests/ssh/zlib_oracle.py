#!/usr/bin/python3
# Python's zlib as the oracle of the compression tests. Input and output are sequences of
# chunks, each a 4-byte big-endian length and its bytes.
#   zlib_oracle.py inflate                        one decompressobj, one output chunk per input chunk
#   zlib_oracle.py deflate LEVEL STRATEGY FLUSH   one compressobj, compress + flush per chunk
import struct
import sys
import zlib


def chunks(data):
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 4 + n]
        pos += 4 + n


def main():
    data = sys.stdin.buffer.read()
    out = sys.stdout.buffer
    if sys.argv[1] == "inflate":
        d = zlib.decompressobj(15)
        for c in chunks(data):
            p = d.decompress(c)
            out.write(struct.pack(">I", len(p)) + p)
    elif sys.argv[1] == "deflate":
        level = int(sys.argv[2])
        strategy = getattr(zlib, sys.argv[3])
        flush = getattr(zlib, sys.argv[4])
        c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
        for p in chunks(data):
            z = c.compress(p) + c.flush(flush)
            out.write(struct.pack(">I", len(z)) + z)
    else:
        sys.exit("unknown mode")


main()
