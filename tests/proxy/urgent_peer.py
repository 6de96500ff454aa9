#!/usr/bin/env python3
"""A peer that stops reading, to see where urgent data lands in a stream.

Usage: urgent_peer.py PORT

Serves one session at a time on 127.0.0.1:PORT. The first connection is the data connection: the
peer reads nothing from it (its receive buffer is small, so the sender's queue fills up) until
a second connection, the control connection, arrives. Then it reads the data connection with
urgent data out of line until the ordinary data ends with "tail-end", and writes over the control
connection one line:

    mark=N before=XX urgent=YY after=TEXT

N is the count of ordinary bytes ahead of the urgent mark, XX the last of them and YY the urgent
byte (hexadecimal, "none" when absent), TEXT the ordinary data after the mark.
"""
import fcntl
import select
import socket
import struct
import sys

SIOCATMARK = 0x8905
END = b"tail-end"


def at_mark(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), SIOCATMARK, b"\0\0\0\0"))[0] != 0


def drain(data):
    ordinary = bytearray()
    mark = None
    urgent = None
    while not (mark is not None and urgent is not None and ordinary.endswith(END)):
        if mark is None and at_mark(data):
            mark = len(ordinary)
        readable, _, exceptional = select.select([data], [], [data], 30)
        if not readable and not exceptional:
            break
        if exceptional and urgent is None:
            try:
                urgent = data.recv(1, socket.MSG_OOB)
            except OSError:
                pass  # the urgent byte itself has not arrived yet
        if readable:
            if mark is None and at_mark(data):
                continue
            chunk = data.recv(65536)
            if not chunk:
                break
            ordinary += chunk
    hexbyte = lambda b: "%02x" % b[0] if b else "none"
    before = bytes(ordinary[mark - 1:mark]) if mark else b""
    after = bytes(ordinary[mark:]) if mark is not None else b""
    return "mark=%s before=%s urgent=%s after=%s\n" % (
        mark, hexbyte(before), hexbyte(urgent), after.decode("latin-1"))


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(4)
    while True:
        data, _ = listener.accept()
        control = None
        watched = [listener, data]
        while control is None:
            readable, _, _ = select.select(watched, [], [], 60)
            if not readable:
                break
            if data in readable:
                if data.recv(1, socket.MSG_PEEK) == b"":
                    break  # a probe that only checked that the peer listens
                watched = [listener]
            if listener in readable:
                control, _ = listener.accept()
        if control is None:
            data.close()
            continue
        with data, control:
            control.sendall(drain(data).encode("latin-1"))


if __name__ == "__main__":
    main()
