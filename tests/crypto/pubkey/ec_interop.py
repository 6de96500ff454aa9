#!/usr/bin/env python3
"""Interoperability of the elliptic-curve, RSA and DSA keys with OpenSSH's ssh-keygen, both
directions (RSA signatures are rsa-sha2-512, as ssh-keygen -Y makes and wants them).

For each key type, ssh-keygen makes a key; the key's fields from its (unencrypted) private-key
file load through our OpenSSH-record constructor; then
  - a detached signature made by `ssh-keygen -Y sign` verifies with ours (and fails for other
    data), and
  - our signature, wrapped in the same detached-signature envelope, verifies with
    `ssh-keygen -Y verify` (and fails for other data).
Exits 77 (skipped) when ssh-keygen is not installed (under CI=true: fails).
"""
import argparse, base64, hashlib, os, shutil, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
from missing import missing

NAMESPACE = "file"


def string(b):
    return struct.pack(">I", len(b)) + b


class Reader:
    def __init__(self, data):
        self.d, self.p = data, 0

    def u32(self):
        v = struct.unpack(">I", self.d[self.p:self.p + 4])[0]
        self.p += 4
        return v

    def string(self):
        n = self.u32()
        v = self.d[self.p:self.p + n]
        self.p += n
        return v


def armored(path, label):
    lines = open(path).read().strip().splitlines()
    assert lines[0] == f"-----BEGIN {label}-----" and lines[-1] == f"-----END {label}-----"
    return base64.b64decode("".join(lines[1:-1]))


def openssh_record(keyfile):
    """(key type, the key's fields after the type in the private section)"""
    r = Reader(armored(keyfile, "OPENSSH PRIVATE KEY"))
    assert r.d.startswith(b"openssh-key-v1\0")
    r.p = len(b"openssh-key-v1\0")
    assert r.string() == b"none" and r.string() == b"none"
    r.string()
    assert r.u32() == 1
    r.string()
    priv = Reader(r.string())
    assert priv.u32() == priv.u32()
    keytype = priv.string()
    return keytype.decode(), priv.d[priv.p:]


def signed_data(message, hashalg):
    h = hashlib.new(hashalg, message).digest()
    return b"SSHSIG" + string(NAMESPACE.encode()) + string(b"") + string(hashalg.encode()) + string(h)


def envelope(pub, sig, hashalg):
    blob = (b"SSHSIG" + struct.pack(">I", 1) + string(pub) + string(NAMESPACE.encode()) +
            string(b"") + string(hashalg.encode()) + string(sig))
    b64 = base64.b64encode(blob).decode()
    body = "\n".join(b64[i:i + 70] for i in range(0, len(b64), 70))
    return f"-----BEGIN SSH SIGNATURE-----\n{body}\n-----END SSH SIGNATURE-----\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    keygen = shutil.which("ssh-keygen")
    if not keygen:
        return missing("pubkey.ec_interop_ssh_keygen", "ssh-keygen is not installed")
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        msgfile = os.path.join(tmp, "message")
        other = os.path.join(tmp, "other")
        open(msgfile, "wb").write(b"a message signed by both sides\n")
        open(other, "wb").write(b"another message\n")
        for ktype, bits in (("ed25519", None), ("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521),
                            ("rsa", 2048), ("rsa", 3072), ("dsa", None)):
            name = f"{ktype}{bits or ''}"
            key = os.path.join(tmp, name)
            cmd = [keygen, "-q", "-t", ktype, "-N", "", "-C", name, "-f", key]
            if bits:
                cmd += ["-b", str(bits)]
            subprocess.run(cmd, check=True)
            pubtext = open(key + ".pub").read().split()
            pub = base64.b64decode(pubtext[1])
            keytype, record = openssh_record(key)
            ours = subprocess.run([args.tool, "public", keytype, record.hex()], check=True,
                                  capture_output=True, text=True).stdout.strip()
            if bytes.fromhex(ours) != pub:
                print(f"{name}: public blob differs from ssh-keygen's")
                failures += 1

            def our_verify(sig, data_path):
                data = signed_data(open(data_path, "rb").read(), "sha512")
                dfile = os.path.join(tmp, "signed-data")
                open(dfile, "wb").write(data)
                return subprocess.run([args.tool, "verify", pub.hex(), sig.hex(), dfile]).returncode

            # Theirs, verified by ours.
            subprocess.run([keygen, "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, msgfile], check=True,
                           capture_output=True)
            env = Reader(armored(msgfile + ".sig", "SSH SIGNATURE"))
            env.p = 6
            assert env.u32() == 1
            assert env.string() == pub
            env.string(), env.string()
            hashalg = env.string().decode()
            assert hashalg == "sha512", hashalg
            sig = env.string()
            if our_verify(sig, msgfile) != 0:
                print(f"{name}: ssh-keygen's signature rejected by ours")
                failures += 1
            if our_verify(sig, other) != 1:
                print(f"{name}: ssh-keygen's signature accepted for other data")
                failures += 1
            os.remove(msgfile + ".sig")

            # Ours, verified by theirs.
            dfile = os.path.join(tmp, "to-sign")
            open(dfile, "wb").write(signed_data(open(msgfile, "rb").read(), "sha512"))
            sign_id = "rsa-sha2-512" if keytype == "ssh-rsa" else keytype
            oursig = bytes.fromhex(subprocess.run([args.tool, "sign", sign_id, record.hex(), dfile],
                                                  check=True, capture_output=True, text=True).stdout.strip())
            sigfile = os.path.join(tmp, "ours.sig")
            open(sigfile, "w").write(envelope(pub, oursig, "sha512"))
            signers = os.path.join(tmp, "allowed_signers")
            open(signers, "w").write(f"someone {pubtext[0]} {pubtext[1]}\n")
            for path, want in ((msgfile, 0), (other, 255)):
                with open(path, "rb") as f:
                    rc = subprocess.run([keygen, "-Y", "verify", "-f", signers, "-I", "someone", "-n",
                                         NAMESPACE, "-s", sigfile], stdin=f, capture_output=True).returncode
                if (rc == 0) != (want == 0):
                    print(f"{name}: ssh-keygen -Y verify gave {rc} for our signature over {os.path.basename(path)}")
                    failures += 1
            print(f"{name}: {'ok' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
