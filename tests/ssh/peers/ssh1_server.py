#!/usr/bin/python3
"""A stand-in SSH-1 server (protocol 1.5) for the live tests, on python3-cryptography and zlib:
one connection on a loopback port, then it exits. Scripted by its options; every packet it
receives is written to the record file as a JSON line {"type": T, "payload": HEX}.

  ssh1_server.py --port-file F --record R [options]

The port goes to F once it listens. Options:
  --version TEXT        the software version after "SSH-1.5-"
  --ciphers 3,6,2       cipher numbers offered (3DES 3, Blowfish 6, DES 2)
  --auths 3,5,16,2      authentication methods offered (RSA 2, password 3, TIS 5, CryptoCard 16)
  --password PW         the password that logs in
  --rsa-pub FILE        an SSH-1 public key file ("BITS E N COMMENT") whose key logs in
  --tis TEXT / --ccard TEXT   the challenge of TIS or CryptoCard; the response PW logs in
  --user-success        answer SSH_CMSG_USER with SUCCESS (no authentication)
  --refuse-compression  answer the compression request with FAILURE
  --even-modulus        send a server key with an even modulus
  --large-server-key    a server key larger than the host key (else it is the smaller)
  --fingerprint-file F  write the host key's MD5 fingerprint to F before listening
  --command-out TEXT    after a command or shell starts: send TEXT, then the exit status
  --exit-status N       the exit status sent (default 0)
  --exit-delay SECONDS  wait this long before sending it
  --shell               run commands and shells in a real shell on a pty
  --flood N             after the shell starts, send N bytes of output at once
  --expect-stdin N      wait for N bytes of standard input before the exit status
  --stray-closeconf     after the shell starts, send a CLOSE_CONFIRMATION for channel 256
  --bad-length N        after the session key, send a packet length field of N
  --crcda attack|benign after the session key, send 40 cipher blocks of which a set whose
                        CRC terms cancel (attack) or just two (benign) are equal
  --serve-channels N    after the shell starts, connect the client's port opens and relay
                        them until N channels have closed
  --open-forwards       after the shell starts, open each remote forwarding the client asked
                        for, echo-check it with "ping\n", close it, then open it once more
  --agent-open          after agent forwarding was asked for and the shell starts, open an agent
                        channel and ask it for the SSH-1 key list
  --agent-oversized     with --agent-open, send a request announcing 262141 bytes, then a
                        complete one, and record all the channel brings until it closes
  --x11-open            after X11 forwarding was asked for and the shell starts, open an X11
                        channel and send a connection set-up with the cookie the client gave
"""
import argparse
import hashlib
import json
import os
import pty
import select
import socket
import struct
import subprocess
import sys
import time
import zlib

from cryptography.hazmat.primitives.asymmetric import rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ssh1_packet_oracle import Codec, crc  # noqa: E402

MSG = {
    "DISCONNECT": 1, "SMSG_PUBLIC_KEY": 2, "CMSG_SESSION_KEY": 3, "CMSG_USER": 4,
    "CMSG_AUTH_RSA": 6, "SMSG_AUTH_RSA_CHALLENGE": 7, "CMSG_AUTH_RSA_RESPONSE": 8,
    "CMSG_AUTH_PASSWORD": 9, "CMSG_REQUEST_PTY": 10, "CMSG_WINDOW_SIZE": 11,
    "CMSG_EXEC_SHELL": 12, "CMSG_EXEC_CMD": 13, "SMSG_SUCCESS": 14, "SMSG_FAILURE": 15,
    "CMSG_STDIN_DATA": 16, "SMSG_STDOUT_DATA": 17, "SMSG_STDERR_DATA": 18, "CMSG_EOF": 19,
    "SMSG_EXITSTATUS": 20, "MSG_CHANNEL_OPEN_CONFIRMATION": 21, "MSG_CHANNEL_OPEN_FAILURE": 22,
    "MSG_CHANNEL_DATA": 23, "MSG_CHANNEL_CLOSE": 24, "MSG_CHANNEL_CLOSE_CONFIRMATION": 25,
    "SMSG_X11_OPEN": 27, "CMSG_PORT_FORWARD_REQUEST": 28, "MSG_PORT_OPEN": 29,
    "CMSG_AGENT_REQUEST_FORWARDING": 30, "CMSG_X11_REQUEST_FORWARDING": 34,
    "SMSG_AGENT_OPEN": 31, "MSG_IGNORE": 32,
    "CMSG_EXIT_CONFIRMATION": 33, "MSG_DEBUG": 36, "CMSG_REQUEST_COMPRESSION": 37,
    "CMSG_AUTH_TIS": 39, "SMSG_AUTH_TIS_CHALLENGE": 40, "CMSG_AUTH_TIS_RESPONSE": 41,
    "CMSG_AUTH_CCARD": 70, "SMSG_AUTH_CCARD_CHALLENGE": 71, "CMSG_AUTH_CCARD_RESPONSE": 72,
}
CIPHER_NAMES = {2: "des", 3: "3des", 6: "blowfish"}


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def mpint(n):
    """The SSH-1 integer: its bit count, then the big-endian bytes."""
    bits = n.bit_length()
    return struct.pack(">H", bits) + n.to_bytes((bits + 7) // 8, "big")


def nbytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short packet")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        bits = struct.unpack(">H", self.take(2))[0]
        return int.from_bytes(self.take((bits + 7) // 8), "big")

    def done(self):
        if self.pos != len(self.data):
            raise ValueError("trailing bytes")


def rsa_decrypt(data, priv):
    """Raw RSA, then the PKCS#1 type-2 unpadding: 00 02 nonzero... 00 message."""
    nums = priv.private_numbers()
    n = nums.public_numbers.n
    k = (n.bit_length() + 7) // 8
    m = pow(int.from_bytes(data, "big"), nums.d, n).to_bytes(k, "big")
    if m[0] != 0 or m[1] != 2:
        raise ValueError("bad PKCS#1 block type")
    sep = m.index(b"\0", 2)
    if sep < 10:
        raise ValueError("PKCS#1 padding too short")
    return m[sep + 1:]


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.buf = b""
        self.rx = self.tx = None
        self.inflate = self.deflate = None
        self.record = record

    def recv_some(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def read_exact(self, n):
        while len(self.buf) < n:
            self.recv_some()
        b, self.buf = self.buf[:n], self.buf[n:]
        return b

    def packet_ready(self):
        if len(self.buf) < 4:
            return False
        (length,) = struct.unpack(">I", self.buf[:4])
        return len(self.buf) >= 4 + length + 8 - length % 8

    def recv(self):
        (length,) = struct.unpack(">I", self.read_exact(4))
        if not 5 <= length <= 262144:
            raise ValueError("length %d out of range" % length)
        body = self.read_exact(length + 8 - length % 8)
        if self.rx:
            body = self.rx.run(body)
        (check,) = struct.unpack(">I", body[-4:])
        if crc(body[:-4]) != check:
            raise ValueError("bad CRC")
        data = body[8 - length % 8:-4]
        if self.inflate:
            data = self.inflate.decompress(data)
        ptype, payload = data[0], data[1:]
        self.record.write(json.dumps({"type": ptype, "payload": payload.hex()}) + "\n")
        self.record.flush()
        return ptype, payload

    def send(self, ptype, payload=b""):
        data = bytes([ptype]) + payload
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        length = len(data) + 4
        body = os.urandom(8 - length % 8) + data
        body += u32(crc(body))
        if self.tx:
            body = self.tx.run(body)
        self.sock.sendall(u32(length) + body)


CRCDA_BLOCKS = 40


def crcda_kernel(n):
    """Positions whose CRC terms XOR to zero, by elimination over GF(2): the term of position k
    is the CRC of the detector's check sequence (8 bytes a block) with only block k marked."""
    basis = {}  # leading bit -> (term, positions)
    for k in range(n):
        seq = bytearray(8 * n)
        seq[8 * k] = 1
        v, m = crc(bytes(seq)), 1 << k
        while v:
            top = v.bit_length() - 1
            if top not in basis:
                basis[top] = (v, m)
                break
            bv, bm = basis[top]
            v, m = v ^ bv, m ^ bm
        else:
            return [i for i in range(n) if m >> i & 1]
    raise ValueError("no kernel")


def crcda_blocks(attack):
    same = crcda_kernel(CRCDA_BLOCKS) if attack else [3, 9]
    out = b""
    for k in range(CRCDA_BLOCKS):
        out += b"\xa5" * 8 if k in same else bytes([k, 0x5c]) + os.urandom(6)
    return out


def make_keys(a):
    """The host key and the server key; the server key is the smaller unless asked."""
    host_bits, serv_bits = (1024, 1536) if a.large_server_key else (1536, 1024)
    return (rsa.generate_private_key(public_exponent=65537, key_size=host_bits),
            rsa.generate_private_key(public_exponent=65537, key_size=serv_bits))


def md5_fingerprint(key):
    """The SSH-1 fingerprint: MD5 of the modulus then the exponent, big-endian."""
    n = key.public_key().public_numbers()
    digest = hashlib.md5(nbytes(n.n) + nbytes(n.e)).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, 32, 2))


class Server:
    def __init__(self, a, conn, keys):
        self.a = a
        self.c = conn
        self.host, self.serv = keys
        self.pw_type = None
        self.forwards = []
        self.agent_forwarding = False
        self.x11 = None

    def fail(self):
        self.c.send(MSG["SMSG_FAILURE"])

    # ---- keys ----

    def key_exchange(self):
        a, c = self.a, self.c
        host_bits, serv_bits = self.host.key_size, self.serv.key_size
        hn = self.host.public_key().public_numbers()
        sn = self.serv.public_key().public_numbers()
        cookie = os.urandom(8)
        serv_n = sn.n + 1 if a.even_modulus else sn.n
        cipher_mask = sum(1 << int(x) for x in a.ciphers.split(",") if x)
        auth_mask = sum(1 << int(x) for x in a.auths.split(",") if x)
        c.send(MSG["SMSG_PUBLIC_KEY"],
               cookie + u32(serv_bits) + mpint(sn.e) + mpint(serv_n) + u32(host_bits) + mpint(hn.e) +
               mpint(hn.n) + u32(0) + u32(cipher_mask) + u32(auth_mask))
        self.session_id = hashlib.md5(nbytes(hn.n) + nbytes(sn.n) + cookie).digest()
        ptype, payload = c.recv()
        assert ptype == MSG["CMSG_SESSION_KEY"], ptype
        r = Reader(payload)
        cipher = r.take(1)[0]
        assert r.take(8) == cookie, "cookie"
        enc = r.mpint()
        r.u32()
        r.done()
        # The client encrypted with the smaller modulus first: undo the larger first.
        big, small = (self.host, self.serv) if hn.n > sn.n else (self.serv, self.host)
        kbig = (big.key_size + 7) // 8
        inner = rsa_decrypt(enc.to_bytes(kbig, "big"), big)
        key = bytearray(rsa_decrypt(inner, small))
        assert len(key) == 32, len(key)
        for i in range(16):
            key[i] ^= self.session_id[i]
        name = CIPHER_NAMES[cipher]
        c.rx = Codec(name, bytes(key), False)
        c.tx = Codec(name, bytes(key), True)
        if a.bad_length is not None:
            c.sock.sendall(u32(a.bad_length) + bytes(16))
            return False
        if a.crcda:
            c.sock.sendall(u32(8 * CRCDA_BLOCKS - 8) + crcda_blocks(a.crcda == "attack"))
            return False
        c.send(MSG["SMSG_SUCCESS"])
        return True

    # ---- authentication ----

    def recv_auth(self):
        """The next packet that is not an IGNORE."""
        while True:
            ptype, payload = self.c.recv()
            if ptype != MSG["MSG_IGNORE"]:
                return ptype, payload

    def rsa_auth(self, payload):
        if not self.a.rsa_pub:
            return self.fail()
        bits, e, n = open(self.a.rsa_pub).read().split()[:3]
        e, n = int(e), int(n)
        r = Reader(payload)
        offered = r.mpint()
        r.done()
        if offered != n:
            return self.fail()
        challenge = int.from_bytes(os.urandom(32), "big") or 1
        # Type-2 padding of the 32 challenge bytes, then raw RSA under the user's key.
        k = (n.bit_length() + 7) // 8
        pad = bytes(b % 255 + 1 for b in os.urandom(k - 35))
        m = int.from_bytes(b"\0\2" + pad + b"\0" + challenge.to_bytes(32, "big"), "big")
        self.c.send(MSG["SMSG_AUTH_RSA_CHALLENGE"], mpint(pow(m, e, n)))
        ptype, payload = self.recv_auth()
        want = hashlib.md5(challenge.to_bytes(32, "big") + self.session_id).digest()
        if ptype == MSG["CMSG_AUTH_RSA_RESPONSE"] and payload == want:
            return True
        if ptype == MSG["CMSG_AUTH_RSA_RESPONSE"]:
            self.fail()
            return None
        return self.dispatch_auth(ptype, payload)

    def challenge_auth(self, text, challenge_type, response_type):
        if text is None:
            return self.fail()
        self.c.send(challenge_type, string(text.encode()))
        ptype, payload = self.recv_auth()
        assert ptype == response_type, ptype
        return self.check_password(payload)

    def check_password(self, payload):
        r = Reader(payload)
        pw = r.string()
        r.done()
        if pw.split(b"\0")[0] == self.a.password.encode():
            return True
        self.fail()
        return None

    def dispatch_auth(self, ptype, payload):
        """True when logged in; None after a FAILURE was sent."""
        a = self.a
        if ptype == MSG["CMSG_AUTH_PASSWORD"]:
            return self.check_password(payload)
        if ptype == MSG["CMSG_AUTH_RSA"]:
            return self.rsa_auth(payload)
        if ptype == MSG["CMSG_AUTH_TIS"]:
            return self.challenge_auth(a.tis, MSG["SMSG_AUTH_TIS_CHALLENGE"],
                                       MSG["CMSG_AUTH_TIS_RESPONSE"])
        if ptype == MSG["CMSG_AUTH_CCARD"]:
            return self.challenge_auth(a.ccard, MSG["SMSG_AUTH_CCARD_CHALLENGE"],
                                       MSG["CMSG_AUTH_CCARD_RESPONSE"])
        return self.fail()

    def authenticate(self):
        ptype, payload = self.c.recv()
        assert ptype == MSG["CMSG_USER"], ptype
        if self.a.user_success:
            self.c.send(MSG["SMSG_SUCCESS"])
            return
        self.fail()
        while True:
            ptype, payload = self.recv_auth()
            if self.dispatch_auth(ptype, payload):
                self.c.send(MSG["SMSG_SUCCESS"])
                return

    # ---- the session ----

    def session(self):
        a, c = self.a, self.c
        stdin_got = 0
        child = None
        while True:
            ptype, payload = c.recv()
            r = Reader(payload)
            if ptype == MSG["CMSG_REQUEST_COMPRESSION"]:
                level = r.u32()
                r.done()
                if a.refuse_compression:
                    self.fail()
                else:
                    c.send(MSG["SMSG_SUCCESS"])
                    c.inflate = zlib.decompressobj()
                    c.deflate = zlib.compressobj(level)
            elif ptype == MSG["CMSG_REQUEST_PTY"]:
                r.string()
                height, width = r.u32(), r.u32()
                r.u32(), r.u32()
                # The modes: a byte argument below 128, else a uint32; 0 ends them.
                while (op := r.take(1)[0]) != 0:
                    r.take(1 if op < 128 else 4)
                r.done()
                c.send(MSG["SMSG_SUCCESS"])
            elif ptype in (MSG["CMSG_EXEC_SHELL"], MSG["CMSG_EXEC_CMD"]):
                command = r.string().decode() if ptype == MSG["CMSG_EXEC_CMD"] else None
                r.done()
                break
            elif ptype == MSG["CMSG_PORT_FORWARD_REQUEST"]:
                sport, dhost, dport = r.u32(), r.string().decode(), r.u32()
                r.done()
                self.forwards.append((sport, dhost, dport))
                c.send(MSG["SMSG_SUCCESS"])
            elif ptype == MSG["CMSG_X11_REQUEST_FORWARDING"]:
                proto, data, screen = r.string(), r.string(), r.u32()
                r.done()
                self.x11 = (proto, bytes.fromhex(data.decode()))
                self.c.record.write(json.dumps({"x11_request": proto.decode(), "screen": screen,
                                                "cookie": data.decode()}) + "\n")
                c.send(MSG["SMSG_SUCCESS"])
            elif ptype == MSG["CMSG_AGENT_REQUEST_FORWARDING"]:
                r.done()
                self.agent_forwarding = True
                c.send(MSG["SMSG_SUCCESS"])
            elif ptype in (MSG["CMSG_WINDOW_SIZE"], MSG["MSG_IGNORE"]):
                pass
            else:
                raise ValueError("unexpected packet %d before the shell" % ptype)
        if a.stray_closeconf:
            c.send(MSG["MSG_CHANNEL_CLOSE_CONFIRMATION"], u32(256))
        if a.flood:
            for i in range(0, a.flood, 16384):
                c.send(MSG["SMSG_STDOUT_DATA"], string(b"x" * min(16384, a.flood - i)))
        if a.shell:
            return self.run_shell(command)
        if a.serve_channels or a.open_forwards or a.agent_open or a.x11_open:
            Channels(self).run()
        if a.command_out is not None:
            c.send(MSG["SMSG_STDOUT_DATA"], string(a.command_out.encode()))
        while stdin_got < a.expect_stdin:
            ptype, payload = c.recv()
            if ptype == MSG["CMSG_STDIN_DATA"]:
                stdin_got += len(Reader(payload).string())
        return self.finish(a.exit_status)

    def finish(self, status):
        c = self.c
        time.sleep(self.a.exit_delay)
        c.send(MSG["SMSG_EXITSTATUS"], u32(status))
        while True:
            ptype, _ = c.recv()
            if ptype == MSG["CMSG_EXIT_CONFIRMATION"]:
                return

    def run_shell(self, command):
        c = self.c
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp("/bin/sh", ["/bin/sh"] + (["-c", command] if command else []))
        while True:
            ready, _, _ = select.select([c.sock, fd], [], [])
            if fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    break
                c.send(MSG["SMSG_STDOUT_DATA"], string(data))
            if c.sock in ready:
                c.recv_some()
                while c.packet_ready():
                    ptype, payload = c.recv()
                    if ptype == MSG["CMSG_STDIN_DATA"]:
                        os.write(fd, Reader(payload).string())
                    elif ptype == MSG["CMSG_EOF"]:
                        os.write(fd, b"\x04")
        _, status = os.waitpid(pid, 0)
        return self.finish(os.waitstatus_to_exitcode(status) & 0xFF)


class Channels:
    """The channel side of a session: the client's port opens are connected on loopback and
    relayed; the server's own opens for remote forwardings are checked with an echo."""

    def __init__(self, server):
        self.s = server
        self.c = server.c
        self.chans = {}  # our id -> {"peer": client id, "sock": socket or None, "closes": set}
        self.next_id = 1000
        self.closed = 0

    def record(self, **kw):
        self.c.record.write(json.dumps(kw) + "\n")
        self.c.record.flush()

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def close(self, cid):
        ch = self.chans[cid]
        if "sent" not in ch["closes"]:
            ch["closes"].add("sent")
            self.c.send(MSG["MSG_CHANNEL_CLOSE"], u32(ch["peer"]))

    def handle(self, ptype, payload):
        c, r = self.c, Reader(payload)
        if ptype == MSG["MSG_PORT_OPEN"]:
            peer, host, port = r.u32(), r.string().decode(), r.u32()
            r.done()
            try:
                sock = socket.create_connection((host, port), timeout=5)
            except OSError:
                c.send(MSG["MSG_CHANNEL_OPEN_FAILURE"], u32(peer))
                return
            cid = self.new_id()
            self.chans[cid] = {"peer": peer, "sock": sock, "closes": set(), "echo": b""}
            c.send(MSG["MSG_CHANNEL_OPEN_CONFIRMATION"], u32(peer) + u32(cid))
        elif ptype == MSG["MSG_CHANNEL_OPEN_CONFIRMATION"]:
            cid, peer = r.u32(), r.u32()
            r.done()
            ch = self.chans[cid]
            ch["peer"] = peer
            if ch.get("x11"):
                proto, cookie = self.s.x11

                def pad4(b):
                    return b + bytes(-len(b) % 4)
                setup = b"l\0" + struct.pack("<HHHHxx", 11, 0, len(proto), len(cookie))
                c.send(MSG["MSG_CHANNEL_DATA"], u32(peer) + string(setup + pad4(proto) +
                                                                   pad4(cookie)))
                return
            if ch.get("agent") and self.s.a.agent_oversized:
                c.send(MSG["MSG_CHANNEL_DATA"], u32(peer) + string(u32(262141) + bytes(100)))
                c.send(MSG["MSG_CHANNEL_DATA"], u32(peer) + string(u32(1) + b"\x0b"))
                return
            if ch.get("agent"):
                # SSH-1 identities request, framed as the agent protocol frames it.
                c.send(MSG["MSG_CHANNEL_DATA"], u32(peer) + string(u32(1) + b"\x01"))
                return
            self.record(forward_open="confirmed")
            c.send(MSG["MSG_CHANNEL_DATA"], u32(peer) + string(b"ping\n"))
        elif ptype == MSG["MSG_CHANNEL_OPEN_FAILURE"]:
            cid = r.u32()
            r.done()
            del self.chans[cid]
            self.record(forward_open="refused")
            self.closed += 1
        elif ptype == MSG["MSG_CHANNEL_DATA"]:
            cid, data = r.u32(), r.string()
            r.done()
            ch = self.chans[cid]
            if ch["sock"]:
                ch["sock"].sendall(data)
            elif ch.get("x11"):
                ch["echo"] += data
                if len(ch["echo"]) >= 8 and len(ch["echo"]) >= 8 + 4 * struct.unpack(
                        "<H", ch["echo"][6:8])[0]:
                    self.record(x11_reply_status=ch["echo"][0])
                    self.close(cid)
            elif ch.get("agent") and self.s.a.agent_oversized:
                ch["echo"] += data
            elif ch.get("agent"):
                ch["echo"] += data
                if len(ch["echo"]) >= 5 and len(ch["echo"]) == 4 + struct.unpack(">I", ch["echo"][:4])[0]:
                    self.record(agent_reply_type=ch["echo"][4], agent_reply=ch["echo"].hex())
                    self.close(cid)
            else:
                ch["echo"] += data
                if ch["echo"] == b"ping\n":
                    self.record(forward_echo=ch["echo"].decode())
                    self.close(cid)
        elif ptype == MSG["MSG_CHANNEL_CLOSE"]:
            cid = r.u32()
            r.done()
            ch = self.chans[cid]
            if ch["sock"]:
                ch["sock"].shutdown(socket.SHUT_WR)
            self.close(cid)
            c.send(MSG["MSG_CHANNEL_CLOSE_CONFIRMATION"], u32(ch["peer"]))
            ch["closes"].add("confirmed")
            self.finish_if_closed(cid)
        elif ptype == MSG["MSG_CHANNEL_CLOSE_CONFIRMATION"]:
            cid = r.u32()
            r.done()
            self.chans[cid]["closes"].add("got_confirmation")
            self.finish_if_closed(cid)
        elif ptype not in (MSG["MSG_IGNORE"], MSG["CMSG_WINDOW_SIZE"]):
            raise ValueError("unexpected packet %d in the session" % ptype)

    def finish_if_closed(self, cid):
        ch = self.chans[cid]
        if {"confirmed", "got_confirmation"} <= ch["closes"]:
            if ch.get("agent") and self.s.a.agent_oversized:
                self.record(agent_stream=ch["echo"].hex())
            if ch["sock"]:
                ch["sock"].close()
            del self.chans[cid]
            self.closed += 1

    def open_forwards(self):
        for _, dhost, dport in self.s.forwards:
            cid = self.new_id()
            self.chans[cid] = {"peer": None, "sock": None, "closes": set(), "echo": b""}
            self.c.send(MSG["MSG_PORT_OPEN"], u32(cid) + string(dhost.encode()) + u32(dport))

    def run(self):
        a, c = self.s.a, self.c
        want = a.serve_channels
        if a.open_forwards:
            self.open_forwards()
            want = 2 * len(self.s.forwards)
        if a.x11_open:
            cid = self.new_id()
            self.chans[cid] = {"peer": None, "sock": None, "closes": set(), "echo": b"",
                               "x11": True}
            self.c.send(MSG["SMSG_X11_OPEN"], u32(cid))
            want = 1
        if a.agent_open:
            cid = self.new_id()
            self.chans[cid] = {"peer": None, "sock": None, "closes": set(), "echo": b"",
                               "agent": True}
            self.c.send(MSG["SMSG_AGENT_OPEN"], u32(cid))
            want = 1
        reopened = False
        while self.closed < want:
            if a.open_forwards and not reopened and self.closed == len(self.s.forwards):
                # The client may have removed the forwarding by now.
                time.sleep(0.5)
                reopened = True
                self.open_forwards()
            socks = [ch["sock"] for ch in self.chans.values() if ch["sock"] and "sent" not in
                     ch["closes"]]
            ready, _, _ = select.select([c.sock] + socks, [], [], 0 if c.packet_ready() else 10)
            if c.packet_ready() or c.sock in ready:
                if not c.packet_ready():
                    c.recv_some()
                while c.packet_ready():
                    self.handle(*c.recv())
            for cid, ch in list(self.chans.items()):
                if ch["sock"] in ready and ch["sock"] in socks:
                    data = ch["sock"].recv(65536)
                    if data:
                        c.send(MSG["MSG_CHANNEL_DATA"], u32(ch["peer"]) + string(data))
                    else:
                        self.close(cid)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--version", default="VtStandIn_1.0")
    p.add_argument("--ciphers", default="3,6,2")
    p.add_argument("--auths", default="3")
    p.add_argument("--password", default="")
    p.add_argument("--rsa-pub")
    p.add_argument("--tis")
    p.add_argument("--ccard")
    p.add_argument("--user-success", action="store_true")
    p.add_argument("--refuse-compression", action="store_true")
    p.add_argument("--even-modulus", action="store_true")
    p.add_argument("--large-server-key", action="store_true")
    p.add_argument("--command-out")
    p.add_argument("--exit-status", type=int, default=0)
    p.add_argument("--exit-delay", type=float, default=0)
    p.add_argument("--shell", action="store_true")
    p.add_argument("--flood", type=int, default=0)
    p.add_argument("--expect-stdin", type=int, default=0)
    p.add_argument("--stray-closeconf", action="store_true")
    p.add_argument("--bad-length", type=int)
    p.add_argument("--crcda", choices=["attack", "benign"])
    p.add_argument("--serve-channels", type=int, default=0)
    p.add_argument("--open-forwards", action="store_true")
    p.add_argument("--agent-open", action="store_true")
    p.add_argument("--agent-oversized", action="store_true")
    p.add_argument("--x11-open", action="store_true")
    p.add_argument("--fingerprint-file")
    a = p.parse_args()

    keys = make_keys(a)
    if a.fingerprint_file:
        with open(a.fingerprint_file, "w") as f:
            f.write(md5_fingerprint(keys[0]))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    sock, _ = listener.accept()
    listener.close()
    record = open(a.record, "w")
    conn = Conn(sock, record)
    try:
        sock.sendall(("SSH-1.5-%s\n" % a.version).encode())
        line = b""
        while not line.endswith(b"\n"):
            line += conn.read_exact(1)
        record.write(json.dumps({"version": line.decode().strip()}) + "\n")
        server = Server(a, conn, keys)
        if server.key_exchange():
            server.authenticate()
            server.session()
    except EOFError:
        pass
    except Exception as e:  # noqa: BLE001 - reported to the test through the record
        record.write(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}) + "\n")
    record.close()
    sock.close()


if __name__ == "__main__":
    main()
