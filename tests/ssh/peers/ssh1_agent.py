#!/usr/bin/python3
"""A small SSH-1 agent for the live tests, on python3-cryptography: it makes one RSA key and
answers the SSH-1 requests for the key list (1) and for a challenge (3) on a Unix socket.
Messages are framed as a uint32 length, then the type byte and the body.

  ssh1_agent.py --socket PATH --pub FILE [--comment TEXT]

FILE gets the key's public form ("BITS E N COMMENT") once the socket listens. The agent
serves until it is stopped.
"""
import argparse
import hashlib
import os
import socket
import struct

from cryptography.hazmat.primitives.asymmetric import rsa

REQUEST_RSA_IDENTITIES, RSA_IDENTITIES_ANSWER = 1, 2
RSA_CHALLENGE, RSA_RESPONSE = 3, 4
FAILURE = 5


def mpint(n):
    bits = n.bit_length()
    return struct.pack(">H", bits) + n.to_bytes((bits + 7) // 8, "big")


def read_mpint(data, pos):
    bits = struct.unpack(">H", data[pos:pos + 2])[0]
    end = pos + 2 + (bits + 7) // 8
    if end > len(data):
        raise ValueError("short integer")
    return int.from_bytes(data[pos + 2:end], "big"), end


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class Agent:
    def __init__(self, comment):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.comment = comment.encode()
        nums = self.key.private_numbers()
        self.n, self.e, self.d = nums.public_numbers.n, nums.public_numbers.e, nums.d

    def answer(self, msg):
        if msg[:1] == bytes([REQUEST_RSA_IDENTITIES]):
            body = struct.pack(">I", 1) + struct.pack(">I", self.n.bit_length()) + mpint(self.e)
            body += mpint(self.n) + struct.pack(">I", len(self.comment)) + self.comment
            return bytes([RSA_IDENTITIES_ANSWER]) + body
        if msg[:1] == bytes([RSA_CHALLENGE]):
            pos = 5  # the type and the key's bit count
            e, pos = read_mpint(msg, pos)
            n, pos = read_mpint(msg, pos)
            challenge, pos = read_mpint(msg, pos)
            session_id = msg[pos:pos + 16]
            if (e, n) != (self.e, self.n) or len(msg) != pos + 20:
                return bytes([FAILURE])
            k = (n.bit_length() + 7) // 8
            block = pow(challenge, self.d, n).to_bytes(k, "big")
            if block[:2] != b"\0\2":
                return bytes([FAILURE])
            plain = block[block.index(b"\0", 2) + 1:]
            return bytes([RSA_RESPONSE]) + hashlib.md5(plain + session_id).digest()
        return bytes([FAILURE])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--pub", required=True)
    p.add_argument("--comment", default="agent ssh1 key")
    a = p.parse_args()
    agent = Agent(a.comment)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(a.socket)
    listener.listen(4)
    with open(a.pub + ".tmp", "w") as f:
        f.write("%d %d %d %s\n" % (agent.n.bit_length(), agent.e, agent.n, a.comment))
    os.rename(a.pub + ".tmp", a.pub)
    while True:
        conn, _ = listener.accept()
        try:
            while True:
                (length,) = struct.unpack(">I", recv_exact(conn, 4))
                reply = agent.answer(recv_exact(conn, length))
                conn.sendall(struct.pack(">I", len(reply)) + reply)
        except (EOFError, ValueError, ConnectionError):
            pass
        conn.close()


if __name__ == "__main__":
    main()
