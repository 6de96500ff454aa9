#!/usr/bin/env python3
"""sntrup761 against OpenSSH, through the key exchange sntrup761x25519-sha512@openssh.com only.

  ntru_openssh_peer.py --calc PROGRAM [--rounds N]

PROGRAM is tests/crypto/pubkey/kem_calc; the rest of the exchange (packets, X25519, host keys, the
exchange hash) is done here with Python's cryptography package, on 127.0.0.1 only.

  encaps: OpenSSH's ssh client connects to a one-shot server here that encapsulates with our
          code to the client's key. The client checks the server's signature over an exchange
          hash containing K, so it sends SSH_MSG_NEWKEYS only when our ciphertext decapsulates
          there to our secret.
  decaps: OpenSSH's sshd encapsulates to our key; the exchange hash made with our decapsulated
          secret must verify under sshd's host key.

Exits 77 (skipped) when ssh or sshd or the packages are missing (under CI=true: fails).
"""
import argparse
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
from missing import missing

try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa, x25519
except ImportError:
    sys.exit(missing("pubkey.ntru_openssh", "Python's cryptography package is not installed"))

KEX = b"sntrup761x25519-sha512@openssh.com"
MSG_KEXINIT, MSG_NEWKEYS, MSG_KEX_ECDH_INIT, MSG_KEX_ECDH_REPLY = 20, 21, 30, 31
EK_LEN, C_LEN = 1158, 1039


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b""
    return string(b)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        if len(out) != n:
            raise ValueError("short packet")
        self.pos += n
        return out

    def string(self):
        return self.take(struct.unpack(">I", self.take(4))[0])


class Conn:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("peer closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def version(self, ours):
        self.sock.sendall(ours + b"\r\n")
        while True:
            line = b""
            while not line.endswith(b"\n"):
                line += self.recv_exact(1)
            if line.startswith(b"SSH-"):
                return line.rstrip(b"\r\n")

    def send(self, payload):
        pad = 8 - (5 + len(payload)) % 8
        if pad < 4:
            pad += 8
        self.sock.sendall(struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + os.urandom(pad))

    def recv(self):
        length = struct.unpack(">I", self.recv_exact(4))[0]
        body = self.recv_exact(length)
        return body[1:length - body[0]]


def kexinit(hostkey_alg):
    lists = [KEX, hostkey_alg, b"aes128-ctr", b"aes128-ctr", b"hmac-sha2-256", b"hmac-sha2-256",
             b"none", b"none", b"", b""]
    return bytes([MSG_KEXINIT]) + os.urandom(16) + b"".join(string(x) for x in lists) + b"\0" + b"\0" * 4


class Calc:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def shared_key(k_pq, k_cl):
    return string(hashlib.sha512(k_pq + k_cl).digest())


def exchange_hash(v_c, v_s, i_c, i_s, k_s, q_c, q_s, k):
    return hashlib.sha512(string(v_c) + string(v_s) + string(i_c) + string(i_s) + string(k_s) +
                          string(q_c) + string(q_s) + k).digest()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def encaps_round(calc, ssh):
    """Our encapsulation, OpenSSH's ssh client decapsulating."""
    host = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    nums = host.public_key().public_numbers()
    k_s = string(b"ssh-rsa") + mpint(nums.e) + mpint(nums.n)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    port = listener.getsockname()[1]
    client = subprocess.Popen(
        [ssh, "-F", "/dev/null", "-o", "KexAlgorithms=" + KEX.decode(), "-o", "HostKeyAlgorithms=rsa-sha2-256",
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
         "-o", "ConnectTimeout=20", "-p", str(port), "probe@127.0.0.1", "true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        sock, _ = listener.accept()
        sock.settimeout(20)
        conn = Conn(sock)
        v_s = b"SSH-2.0-KemProbe"
        v_c = conn.version(v_s)
        i_s = kexinit(b"rsa-sha2-256")
        conn.send(i_s)
        i_c = conn.recv()
        init = Reader(conn.recv())
        if init.take(1)[0] != MSG_KEX_ECDH_INIT:
            return "no KEX_ECDH_INIT from the client"
        q_c = init.string()
        if len(q_c) != EK_LEN + 32:
            return f"client value of {len(q_c)} bytes"
        answer = calc.ask("ntru-encaps " + q_c[:EK_LEN].hex())
        if len(answer) != 2:
            return "our encapsulation refused the client's key"
        c, k_pq = bytes.fromhex(answer[0]), bytes.fromhex(answer[1])
        sx = x25519.X25519PrivateKey.generate()
        k_cl = sx.exchange(x25519.X25519PublicKey.from_public_bytes(q_c[EK_LEN:]))
        q_s = c + sx.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        h = exchange_hash(v_c, v_s, i_c, i_s, k_s, q_c, q_s, shared_key(k_pq, k_cl))
        sig = host.sign(h, padding.PKCS1v15(), hashes.SHA256())
        conn.send(bytes([MSG_KEX_ECDH_REPLY]) + string(k_s) + string(q_s) +
                  string(string(b"rsa-sha2-256") + string(sig)))
        conn.send(bytes([MSG_NEWKEYS]))
        try:
            reply = conn.recv()
        except (EOFError, OSError):
            reply = b""
        if reply[:1] != bytes([MSG_NEWKEYS]):
            return "the client did not accept the exchange: " + client.stderr.read1(4096).decode(errors="replace")
        return None
    finally:
        listener.close()
        client.kill()
        client.wait()


def decaps_round(calc, sshd, workdir):
    """OpenSSH's sshd encapsulating, our decapsulation."""
    port = free_port()
    hostkey = os.path.join(workdir, "hostkey")
    if not os.path.exists(hostkey):
        key = ed25519.Ed25519PrivateKey.generate()
        with open(hostkey, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                                      serialization.NoEncryption()))
        os.chmod(hostkey, 0o600)
    config = os.path.join(workdir, "sshd_config")
    with open(config, "w") as f:
        f.write(f"ListenAddress 127.0.0.1\nPort {port}\nHostKey {hostkey}\nKexAlgorithms {KEX.decode()}\n"
                f"PidFile none\nUsePAM no\nStrictModes no\nLogLevel ERROR\n")
    server = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        sock = None
        for _ in range(100):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=20)
                break
            except OSError:
                if server.poll() is not None:
                    return "sshd did not start: " + server.stderr.read().decode(errors="replace")
                time.sleep(0.05)
        if sock is None:
            return "sshd does not listen"
        conn = Conn(sock)
        v_c = b"SSH-2.0-KemProbe"
        v_s = conn.version(v_c)
        i_c = kexinit(b"ssh-ed25519")
        conn.send(i_c)
        i_s = conn.recv()
        key_id, ek = calc.ask("ntru-keygen")
        cx = x25519.X25519PrivateKey.generate()
        q_c = bytes.fromhex(ek) + cx.public_key().public_bytes(serialization.Encoding.Raw,
                                                                serialization.PublicFormat.Raw)
        conn.send(bytes([MSG_KEX_ECDH_INIT]) + string(q_c))
        reply = Reader(conn.recv())
        if reply.take(1)[0] != MSG_KEX_ECDH_REPLY:
            return "no KEX_ECDH_REPLY from sshd"
        k_s, q_s, sig = reply.string(), reply.string(), reply.string()
        if len(q_s) != C_LEN + 32:
            return f"server value of {len(q_s)} bytes"
        k_pq = calc.ask(f"ntru-decaps {key_id} {q_s[:C_LEN].hex()}")
        if len(k_pq) != 1:
            return "our decapsulation refused sshd's ciphertext"
        k_cl = cx.exchange(x25519.X25519PublicKey.from_public_bytes(q_s[C_LEN:]))
        h = exchange_hash(v_c, v_s, i_c, i_s, k_s, q_c, q_s, shared_key(bytes.fromhex(k_pq[0]), k_cl))
        blob = Reader(k_s)
        if blob.string() != b"ssh-ed25519":
            return "unexpected host key type"
        pub = ed25519.Ed25519PublicKey.from_public_bytes(blob.string())
        sig_r = Reader(sig)
        sig_r.string()
        try:
            pub.verify(sig_r.string(), h)
        except Exception:
            return "sshd's signature does not verify over our exchange hash"
        return None
    finally:
        server.kill()
        server.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calc", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    ssh = shutil.which("ssh")
    sshd = shutil.which("sshd") or ("/usr/sbin/sshd" if os.path.exists("/usr/sbin/sshd") else None)
    if not ssh or not sshd:
        return missing("pubkey.ntru_openssh", "OpenSSH's ssh or sshd is not installed")
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege-separation directory
    calc = Calc(args.calc)
    passed = failed = 0
    with tempfile.TemporaryDirectory() as workdir:
        for r in range(args.rounds):
            for name, fn in (("encaps", lambda: encaps_round(calc, ssh)),
                             ("decaps", lambda: decaps_round(calc, sshd, workdir))):
                try:
                    problem = fn()
                except (OSError, EOFError, ValueError) as e:
                    problem = f"{type(e).__name__}: {e}"
                if problem:
                    failed += 1
                    print(f"round {r} {name}: {problem}")
                else:
                    passed += 1
    calc.close()
    print(f"ntru openssh: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
