#!/usr/bin/python3
# Makes the terminal-log corpus of the compression figures (deterministic, 16 MiB and more)
# and the same bytes as a peer would send them: 16 KiB packets, zlib level 6 with a partial
# flush after each.
# Usage: bench/termlog_corpus.py DIR    (writes DIR/termlog.txt and DIR/termlog.z once)
# termlog.z holds, per packet: 4-byte big-endian raw length, 4-byte compressed length, bytes.
import os
import random
import struct
import sys
import zlib

SIZE = 16 * 1024 * 1024 + 4096
PACKET = 16384


def corpus():
    r = random.Random(20240611)
    users = ["root", "vtsshuser", "www-data", "build", "postgres"]
    words = ("the of and to in is for on with as at by from make install error warning "
             "undefined reference function main src include build target linking compiling "
             "server client connection closed accepted session opened user authentication").split()
    files = ["README.md", "Makefile", "main.c", "config.h", "src", "lib", "build.log", "notes.txt",
             "ssh_backend.cpp", "terminal.cpp", "index.html", "data.json", ".bashrc", "CMakeLists.txt"]
    out = []
    size = 0
    clock = 1700000000
    while size < SIZE:
        kind = r.random()
        chunk = []
        if kind < 0.2:  # ls -l with colours
            chunk.append("\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~/work\x1b[00m$ ls -l\r\n")
            chunk.append(f"total {r.randint(8, 900)}\r\n")
            for _ in range(r.randint(3, 30)):
                d = r.random() < 0.3
                name = r.choice(files)
                colour = "\x1b[01;34m" if d else ""
                chunk.append(f"{'d' if d else '-'}rw{'x' if d else '-'}r-xr-x {r.randint(1, 9)} "
                             f"{r.choice(users)} {r.choice(users)} {r.randint(0, 999999):>7} "
                             f"{r.choice(['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun'])} {r.randint(1, 28):>2} "
                             f"{r.randint(0, 23):02}:{r.randint(0, 59):02} {colour}{name}"
                             f"{chr(27) + '[0m' if d else ''}\r\n")
        elif kind < 0.45:  # system log
            for _ in range(r.randint(5, 40)):
                clock += r.randint(0, 30)
                chunk.append(f"Jun {clock % 28 + 1:2} {clock // 3600 % 24:02}:{clock // 60 % 60:02}:{clock % 60:02} "
                             f"host sshd[{r.randint(1000, 65000)}]: Accepted publickey for {r.choice(users)} "
                             f"from 192.168.{r.randint(0, 255)}.{r.randint(1, 254)} port {r.randint(1024, 65535)} "
                             f"ssh2: ED25519 SHA256:{''.join(r.choice('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/') for _ in range(43))}\r\n")
        elif kind < 0.65:  # compiler output
            for _ in range(r.randint(3, 25)):
                f = r.choice(files)
                chunk.append(f"[{r.randint(1, 400):3}/{400}] Building CXX object {r.choice(['ssh', 'utils', 'terminal'])}/CMakeFiles/"
                             f"vt.dir/{f}.o\r\n")
                if r.random() < 0.2:
                    chunk.append(f"../../{f}:{r.randint(1, 3000)}:{r.randint(1, 80)}: \x1b[01;35mwarning: \x1b[0m"
                                 f"{' '.join(r.choice(words) for _ in range(r.randint(4, 12)))}\r\n")
        elif kind < 0.8:  # full-screen redraw
            for row in range(1, 25):
                chunk.append(f"\x1b[{row};1H\x1b[K{r.randint(1, 99999):>6} {r.choice(users):<9} 20   0 "
                             f"{r.randint(1000, 999999):>8} {r.randint(100, 99999):>6} S {r.random() * 100:5.1f} "
                             f"{r.random() * 10:4.1f} {r.randint(0, 99)}:{r.randint(0, 59):02}.{r.randint(0, 99):02} "
                             f"{r.choice(files)}")
        elif kind < 0.9:  # prose typed or paged
            for _ in range(r.randint(2, 20)):
                chunk.append(" ".join(r.choice(words) for _ in range(r.randint(5, 16))) + "\r\n")
        elif kind < 0.96:  # progress bar
            for p in range(0, 101, r.randint(1, 7)):
                chunk.append(f"\r{p:3}% [{'=' * (p // 2)}>{' ' * (50 - p // 2)}] {r.randint(1, 999)} kB/s")
            chunk.append("\r\n")
        else:  # hex dump
            base = r.randint(0, 1 << 24)
            for i in range(r.randint(4, 32)):
                data = bytes(r.randint(0, 255) for _ in range(16))
                chunk.append(f"{base + i * 16:08x}  " + " ".join(f"{b:02x}" for b in data) + "\r\n")
        text = "".join(chunk).encode()
        out.append(text)
        size += len(text)
    return b"".join(out)


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    txt, z = os.path.join(d, "termlog.txt"), os.path.join(d, "termlog.z")
    if os.path.exists(txt) and os.path.exists(z):
        return
    data = corpus()
    c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
    packets = []
    for pos in range(0, len(data), PACKET):
        raw = data[pos:pos + PACKET]
        comp = c.compress(raw) + c.flush(zlib.Z_PARTIAL_FLUSH)
        packets.append(struct.pack(">II", len(raw), len(comp)) + comp)
    with open(txt + ".tmp", "wb") as f:
        f.write(data)
    with open(z + ".tmp", "wb") as f:
        f.write(b"".join(packets))
    os.replace(txt + ".tmp", txt)
    os.replace(z + ".tmp", z)


main()
