#!/usr/bin/python3
# An independent SSH-1 packet codec as the oracle of the packet-layer tests: python3-cryptography
# for the ciphers, zlib for compression and the CRC. Packets are framed on stdin/stdout as a
# 4-byte big-endian length and the type byte followed by the payload.
#   ssh1_packet_oracle.py read CIPHER KEYHEX PLAIN    wire bytes on stdin -> framed packets
#   ssh1_packet_oracle.py write CIPHER KEYHEX PLAIN   framed packets on stdin -> wire bytes
# CIPHER is none, 3des (inner CBC), des or blowfish (words little-endian); PLAIN is "all", or
# the number of packets before zlib compression starts. The stand-in SSH-1 server imports its
# codec.
import os
import struct
import sys
import warnings
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, modes

warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish, TripleDES
except ImportError:  # releases before the old ciphers moved
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish, TripleDES


def crc(b):
    # From 0, no inversion either side.
    return zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF


def swap_words(b):
    return b"".join(b[i:i + 4][::-1] for i in range(0, len(b), 4))


class Codec:
    """One direction's cipher state, kept across packets."""

    def __init__(self, name, key, encrypt):
        iv = bytes(8)

        def cbc(alg, enc):
            c = Cipher(alg, modes.CBC(iv))
            return c.encryptor() if enc else c.decryptor()
        self.name = name
        if name == "none":
            self.steps = []
        elif name == "des":
            self.steps = [cbc(TripleDES(key[:8]), encrypt)]
        elif name == "3des":
            k1, k2, k3 = key[:8], key[8:16], key[16:24]
            if encrypt:
                self.steps = [cbc(TripleDES(k1), True), cbc(TripleDES(k2), False),
                              cbc(TripleDES(k3), True)]
            else:
                self.steps = [cbc(TripleDES(k3), False), cbc(TripleDES(k2), True),
                              cbc(TripleDES(k1), False)]
        elif name == "blowfish":
            self.steps = [cbc(Blowfish(key[:32]), encrypt)]
        else:
            sys.exit("unknown cipher " + name)

    def run(self, b):
        if self.name == "blowfish":
            return swap_words(self.steps[0].update(swap_words(b)))
        for s in self.steps:
            b = s.update(b)
        return b


def chunks(data):
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 4 + n]
        pos += 4 + n


def read(codec, plain, data):
    out = sys.stdout.buffer
    d = zlib.decompressobj(15)
    pos = 0
    n = 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        if not 5 <= length <= 262144:
            sys.exit("length %d out of range" % length)
        pad = 8 - length % 8
        body = codec.run(data[pos + 4:pos + 4 + length + pad])
        pos += 4 + length + pad
        (check,) = struct.unpack(">I", body[-4:])
        if crc(body[:-4]) != check:
            sys.exit("bad CRC")
        p = body[pad:-4]
        if plain is not None and n >= plain:
            p = d.decompress(p)
        n += 1
        out.write(struct.pack(">I", len(p)) + p)


def write(codec, plain, data):
    out = sys.stdout.buffer
    c = zlib.compressobj(6, zlib.DEFLATED, 15)
    for n, p in enumerate(chunks(data)):
        if plain is not None and n >= plain:
            p = c.compress(p) + c.flush(zlib.Z_SYNC_FLUSH)
        length = len(p) + 4
        pad = os.urandom(8 - length % 8)
        body = pad + p
        body += struct.pack(">I", crc(body))
        out.write(struct.pack(">I", length) + codec.run(body))


def main():
    mode, name, key = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    plain = None if sys.argv[4] == "all" else int(sys.argv[4])
    data = sys.stdin.buffer.read()
    if mode == "read":
        read(Codec(name, key, False), plain, data)
    elif mode == "write":
        write(Codec(name, key, True), plain, data)
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
