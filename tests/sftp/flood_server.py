#!/usr/bin/env python3
"""An SFTP server on standard input and output that answers INIT with VERSION 3 and the first
REALPATH with the path "/", and then sends data nobody asked for until the client goes away."""
import struct
import sys


def read_packet(f):
    head = f.read(4)
    if len(head) < 4:
        sys.exit(0)
    (length,) = struct.unpack(">I", head)
    return f.read(length)


def frame(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def main():
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    read_packet(inp)  # INIT
    out.write(frame(2, struct.pack(">I", 3)))
    out.flush()
    pkt = read_packet(inp)  # REALPATH
    (req_id,) = struct.unpack(">I", pkt[1:5])
    name = b"/"
    out.write(frame(104, struct.pack(">II", req_id, 1) + struct.pack(">I", len(name)) + name
                    + struct.pack(">I", 0) + struct.pack(">I", 0)))
    out.flush()
    block = b"\0" * 65536
    try:
        while True:
            out.write(block)
    except (BrokenPipeError, OSError):
        pass


if __name__ == "__main__":
    main()
