#!/usr/bin/python3
"""Test tool: writes private key files in the program's own format (versions 1 to 3) and SSH-1
RSA key files, from keys made by ssh-keygen (or Ed448 keys made here), and the broken variants
that the key-file tests expect to be refused. Runs under Debian's python3 with
python3-cryptography and python3-argon2.

  write_vkf.py convert KEY OUTPREFIX --passphrase P    every version, encryption and Argon2
                                                       flavour of one ssh-keygen key
  write_vkf.py ed448 OUTPREFIX --passphrase P          the same for a new Ed448 key (and
                                                       OUTPREFIX.pub, its one-line text)
  write_vkf.py ssh1 OUTPREFIX --passphrase P           SSH-1 private (plain and 3DES) and public
                                                       files, and OUTPREFIX.expected
  write_vkf.py fixtures DIR                            the committed fixtures (see make.sh)
  write_vkf.py verify-ed448 PUBHEX SIGHEX DATAFILE     exit 0 when the signature blob verifies
"""
import argparse, base64, hashlib, hmac, os, struct, sys

import argon2.low_level as argon2
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, ed448, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# SHA-1 of this label and the passphrase is the MAC key of version 1 and 2 files.
MAC_KEY_LABEL = b"vantu-larimon-userkey-file-mac"
assert len(MAC_KEY_LABEL) == 30

ARGON2_TYPES = {"Argon2d": argon2.Type.D, "Argon2i": argon2.Type.I, "Argon2id": argon2.Type.ID}
# Small costs keep the tests quick.
TEST_ARGON2 = {"mem": 256, "passes": 2, "parallel": 1}

SSH1_MAGIC = b"SSH PRIVATE KEY FILE FORMAT 1.1\n\0"


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def mpint(n):
    if n == 0:
        return string(b"")
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")  # a leading 0 keeps the top bit clear
    return string(b)


def ssh1_int(n):
    return struct.pack(">H", n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


# ---- key blobs (SSH-2 public blob, the private blob the reader's key constructor takes) ----

CURVES = {"secp256r1": "nistp256", "secp384r1": "nistp384", "secp521r1": "nistp521"}


def key_blobs(key):
    """(algorithm name, public blob, private blob)"""
    if isinstance(key, rsa.RSAPrivateKey):
        n = key.private_numbers()
        pub = string(b"ssh-rsa") + mpint(n.public_numbers.e) + mpint(n.public_numbers.n)
        iqmp = pow(n.q, -1, n.p)
        priv = mpint(n.d) + mpint(n.p) + mpint(n.q) + mpint(iqmp)
        return "ssh-rsa", pub, priv
    if isinstance(key, dsa.DSAPrivateKey):
        n = key.private_numbers()
        pn = n.public_numbers.parameter_numbers
        pub = (string(b"ssh-dss") + mpint(pn.p) + mpint(pn.q) + mpint(pn.g) +
               mpint(n.public_numbers.y))
        return "ssh-dss", pub, mpint(n.x)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        curve = CURVES[key.curve.name]
        name = "ecdsa-sha2-" + curve
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        pub = string(name.encode()) + string(curve.encode()) + string(point)
        return name, pub, mpint(key.private_numbers().private_value)
    for cls, name in ((ed25519.Ed25519PrivateKey, "ssh-ed25519"), (ed448.Ed448PrivateKey, "ssh-ed448")):
        if isinstance(key, cls):
            raw = serialization.Encoding.Raw
            a = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
            seed = key.private_bytes(raw, serialization.PrivateFormat.Raw,
                                     serialization.NoEncryption())
            return name, string(name.encode()) + string(a), string(seed)
    raise ValueError("unsupported key")


# ---- the own format ----

def base64_lines(data):
    b = base64.b64encode(data).decode()
    return [b[i:i + 64] for i in range(0, len(b), 64)]


def derive_v12(passphrase, keylen):
    key = b""
    counter = 0
    while len(key) < keylen:
        key += hashlib.sha1(u32(counter) + passphrase).digest()
        counter += 1
    return key[:keylen], bytes(16 if keylen else 0), hashlib.sha1(MAC_KEY_LABEL + passphrase).digest()


def derive_v3(passphrase, kdf):
    tag = argon2.hash_secret_raw(passphrase, kdf["salt"], time_cost=kdf["passes"],
                                 memory_cost=kdf["mem"], parallelism=kdf["parallel"],
                                 hash_len=80, type=ARGON2_TYPES[kdf["name"]], version=0x13)
    return tag[:32], tag[32:48], tag[48:]


def vkf_lines(version, algname, pub, priv, comment, passphrase=None, kdf_name="Argon2id",
              kdf=None, use_hash=False, mac_over=None):
    """The lines of an own-format file. passphrase None: unencrypted. mac_over, when given,
    replaces the private blob the MAC is computed over (to make a valid MAC over bad data)."""
    encryption = "aes256-cbc" if passphrase is not None else "none"
    pw = (passphrase or "").encode()
    if encryption == "aes256-cbc" and len(priv) % 16:
        priv = priv + os.urandom(16 - len(priv) % 16)
    argon_lines = []
    if version in (1, 2):
        key, iv, mackey = derive_v12(pw, 32 if encryption != "none" else 0)
    elif encryption == "none":
        key, iv, mackey = b"", b"", b""
    else:
        kdf = dict(TEST_ARGON2, **(kdf or {}))
        kdf.setdefault("salt", os.urandom(16))
        kdf["name"] = kdf_name
        key, iv, mackey = derive_v3(pw, kdf)
        argon_lines = [f"Key-Derivation: {kdf_name}", f"Argon2-Memory: {kdf['mem']}",
                       f"Argon2-Passes: {kdf['passes']}", f"Argon2-Parallelism: {kdf['parallel']}",
                       f"Argon2-Salt: {kdf['salt'].hex()}"]
    macdata = priv if mac_over is None else mac_over
    if version == 1:
        macinput = macdata
    else:
        macinput = (string(algname.encode()) + string(encryption.encode()) +
                    string(comment.encode()) + string(pub) + string(macdata))
    if use_hash:
        mac_line = "Private-Hash: " + hashlib.sha1(macinput).hexdigest()
    else:
        h = hashlib.sha256 if version == 3 else hashlib.sha1
        mac_line = "Private-MAC: " + hmac.new(mackey, macinput, h).hexdigest()
    stored = priv
    if encryption == "aes256-cbc":
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        stored = enc.update(priv) + enc.finalize()
    publ, privl = base64_lines(pub), base64_lines(stored)
    return ([f"Vantu-User-Key-File-{version}: {algname}", f"Encryption: {encryption}",
             f"Comment: {comment}", f"Public-Lines: {len(publ)}"] + publ + argon_lines +
            [f"Private-Lines: {len(privl)}"] + privl + [mac_line])


def text(lines, end="\n"):
    return "".join(line + end for line in lines)


VARIANTS = [
    # name, version, encrypted, key derivation, hash instead of MAC
    ("v1mac", 1, False, None, False), ("v1hash", 1, False, None, True),
    ("v1aes", 1, True, None, False), ("v2none", 2, False, None, False),
    ("v2aes", 2, True, None, False), ("v3none", 3, False, None, False),
    ("v3d", 3, True, "Argon2d", False), ("v3i", 3, True, "Argon2i", False),
    ("v3id", 3, True, "Argon2id", False),
]


def write_variants(key, prefix, passphrase, comment):
    algname, pub, priv = key_blobs(key)
    for name, version, encrypted, kdf, use_hash in VARIANTS:
        lines = vkf_lines(version, algname, pub, priv, comment,
                          passphrase if encrypted else None, kdf or "Argon2id", None, use_hash)
        open(f"{prefix}.{name}.vkf", "w").write(text(lines))


def write_ed448(prefix, passphrase, comment):
    """ssh-keygen has no Ed448: a new key, its variants and its one-line text in PREFIX.pub."""
    key = ed448.Ed448PrivateKey.generate()
    write_variants(key, prefix, passphrase, comment)
    _, pub, _ = key_blobs(key)
    open(prefix + ".pub", "w").write(f"ssh-ed448 {base64.b64encode(pub).decode()} {comment}\n")


def load_openssh(path):
    return serialization.load_ssh_private_key(open(path, "rb").read(), password=None)


def openssh_comment(path):
    parts = open(path + ".pub").read().strip().split(" ", 2)
    return parts[2] if len(parts) > 2 else ""


# ---- SSH-1 ----

def ssh1_des3_encrypt(data, passphrase):
    k = hashlib.md5(passphrase).digest()
    k1, k2, k3 = k[:8], k[8:16], k[:8]

    def des(key, mode, op, buf):
        c = Cipher(algorithms.TripleDES(key), mode)
        c = c.encryptor() if op == "e" else c.decryptor()
        return c.update(buf) + c.finalize()
    iv = bytes(8)
    # Three layers, each CBC over the whole buffer with its own chaining value.
    out = des(k1, modes.CBC(iv), "e", data)
    out = des(k2, modes.CBC(iv), "d", out)
    return des(k3, modes.CBC(iv), "e", out)


def ssh1_private_file(n, e, d, p, q, comment, passphrase=None, check=b"\x4b\x1e",
                      check2=None, cipher=None, reserved=0):
    iqmp = pow(q, -1, p) if p % 2 else 1
    body = check + (check2 or check) + ssh1_int(d) + ssh1_int(iqmp) + ssh1_int(q) + ssh1_int(p)
    if cipher is None:
        cipher = 3 if passphrase is not None else 0
    if cipher == 3:
        body += bytes(-len(body) % 8)
        body = ssh1_des3_encrypt(body, passphrase.encode())
    return (SSH1_MAGIC + bytes([cipher]) + u32(reserved) + u32(n.bit_length()) + ssh1_int(n) +
            ssh1_int(e) + string(comment.encode()) + body)


def ssh1_expected(n, e, comment):
    """rsa1_pubkey_text and the MD5 fingerprint of the key."""
    nb = n.to_bytes((n.bit_length() + 7) // 8, "big")
    eb = e.to_bytes((e.bit_length() + 7) // 8, "big")
    md5 = hashlib.md5(nb + eb).hexdigest()
    fp = ":".join(md5[i:i + 2] for i in range(0, 32, 2))
    return (f"{n.bit_length()} {e} {n} {comment}", f"{n.bit_length()} {fp} {comment}")


def write_ssh1(prefix, passphrase, comment="ssh1 key", bits=1024):
    k = rsa.generate_private_key(public_exponent=65537, key_size=bits).private_numbers()
    n, e = k.public_numbers.n, k.public_numbers.e
    open(prefix + ".plain.key", "wb").write(ssh1_private_file(n, e, k.d, k.p, k.q, comment))
    open(prefix + ".3des.key", "wb").write(ssh1_private_file(n, e, k.d, k.p, k.q, comment, passphrase))
    open(prefix + ".pub", "w").write(f"{n.bit_length()} {e} {n} {comment}\n")
    pubtext, fp = ssh1_expected(n, e, comment)
    open(prefix + ".expected", "w").write(f"{pubtext}\n{fp}\n")
    return k


# ---- the committed fixtures ----

def fixtures(d):
    pw = "correct horse"
    src = os.path.join(d, "src_ed25519")
    key = load_openssh(src)
    comment = openssh_comment(src)
    algname, pub, priv = key_blobs(key)
    write_variants(key, os.path.join(d, "ed25519"), pw, comment)
    for name in ("rsa2048", "ecdsa256", "ecdsa384", "ecdsa521", "dsa"):
        path = os.path.join(d, "src_" + name)
        write_variants(load_openssh(path), os.path.join(d, name), pw, openssh_comment(path))

    write_ed448(os.path.join(d, "ed448"), pw, "ed448 key")

    def put(name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        open(os.path.join(d, "bad", name), mode).write(content)
    os.makedirs(os.path.join(d, "bad"), exist_ok=True)
    for f in os.listdir(os.path.join(d, "bad")):
        os.remove(os.path.join(d, "bad", f))

    base = vkf_lines(3, algname, pub, priv, comment)         # unencrypted version 3
    enc = vkf_lines(3, algname, pub, priv, comment, pw)      # Argon2id
    v2 = vkf_lines(2, algname, pub, priv, comment)
    npub = len(base64_lines(pub))
    put("crlf.vkf", text(base, "\r\n"))
    put("lfcr.vkf", text(base, "\n\r"))
    put("crcr.vkf", text(base, "\r\r"))
    put("cr_lf_lf.vkf", text(base, "\r\n\n"))
    put("v2_hash.vkf", text(vkf_lines(2, algname, pub, priv, comment, use_hash=True)))
    put("v3_hash.vkf", text(vkf_lines(3, algname, pub, priv, comment, use_hash=True)))
    put("upper_mac.vkf", text(base[:-1] + ["Private-MAC: " + base[-1].split(": ")[1].upper()]))
    put("header39.vkf", text(["A" * 39 + ": ssh-ed25519"] + base[1:]))
    put("header40.vkf", text(["A" * 40 + ": ssh-ed25519"] + base[1:]))
    put("comment_name40.vkf", text(base[:2] + ["C" * 40 + ": x"] + base[3:]))
    put("too_new.vkf", text(["Vantu-User-Key-File-4: ssh-ed25519"] + base[1:]))
    put("not_vantu.vkf", text(["Vintu-User-Key-File-3: ssh-ed25519"] + base[1:]))
    put("no_colon.vkf", text(["Vantu-User-Key-File-3 ssh-ed25519"] + base[1:]))
    pubs = base[4:4 + npub]
    # Empty lines need CR LF ends: after a LF ending, one more LF belongs to that ending.
    put("lines5460.vkf", text(base[:3] + ["Public-Lines: 5460"] + pubs + [""] * (5460 - npub) +
                              base[4 + npub:], "\r\n"))
    put("lines5461.vkf", text(base[:3] + ["Public-Lines: 5461"] + pubs + [""] * (5461 - npub) +
                              base[4 + npub:], "\r\n"))
    put("count_sign.vkf", text(base[:3] + [f"Public-Lines: +{npub}"] + base[4:]))
    put("count_empty.vkf", text(base[:3] + ["Public-Lines: "] + base[4:]))
    # The empty line counts as one of the private lines.
    i = 4 + npub
    privl = base[i + 1:-1]
    with_empty = base[:i] + [f"Private-Lines: {len(privl) + 1}"] + privl[:1] + [""] + privl[1:] + base[-1:]
    put("empty_line.vkf", text(with_empty, "\r\n"))
    put("empty_line_lf.vkf", text(with_empty))
    joined = "".join(pubs)
    long_pub = [joined[:68], joined[68:]]
    put("base64_68.vkf", text(base[:3] + [f"Public-Lines: {len(long_pub)}"] + long_pub + base[4 + npub:]))
    odd = [joined[:62], joined[62:]]
    put("base64_not4.vkf", text(base[:3] + ["Public-Lines: 2"] + odd + base[4 + npub:]))
    put("base64_eq_only.vkf", text(base[:3] + [f"Public-Lines: {npub + 1}"] + pubs + ["=="] +
                                   base[4 + npub:]))
    put("base64_eq_after4.vkf", text(base[:3] + [f"Public-Lines: {npub + 1}"] + pubs + ["QUJD=="] +
                                     base[4 + npub:]))
    put("base64_eq_group.vkf", text(base[:3] + [f"Public-Lines: {npub + 1}"] + pubs + ["===="] +
                                    base[4 + npub:]))
    put("base64_eq_first.vkf", text(base[:3] + [f"Public-Lines: {npub + 1}"] + pubs + ["Q==="] +
                                    base[4 + npub:]))
    put("base64_bad_char.vkf", text(base[:3] + [f"Public-Lines: {npub + 1}"] + pubs + ["QU*D"] +
                                    base[4 + npub:]))
    put("no_comment.vkf", text(enc[:2] + enc[3:]))
    put("no_comment_none.vkf", text(base[:2] + base[3:]))
    # A private byte changed: the base64 stays valid, the MAC no longer matches.
    damaged = list(base)
    line = damaged[i + 1]
    damaged[i + 1] = ("B" if line[0] == "A" else "A") + line[1:]
    put("damaged_none.vkf", text(damaged))
    put("encryption_aes128.vkf", text(base[:1] + ["Encryption: aes128-cbc"] + base[2:]))
    put("unknown_alg.vkf", text(["Vantu-User-Key-File-3: ssh-foo"] + base[1:]))
    put("missing_mac.vkf", text(base[:-1]))
    put("mac_name.vkf", text(base[:-1] + ["Private-Mac: " + base[-1].split(": ")[1]]))
    put("v2_argon_lines.vkf", text(v2[:4 + npub] + enc[4 + npub:4 + npub + 5] + v2[4 + npub:]))
    # Argon2 lines of the encrypted file, one changed at a time.
    a = 4 + npub
    for name, index, value in (("argon_mem_max", 1, "Argon2-Memory: 4294967295"),
                               ("argon_mem_2^32", 1, "Argon2-Memory: 4294967296"),
                               ("argon_passes_max", 2, "Argon2-Passes: 4294967295"),
                               ("argon_mem_empty", 1, "Argon2-Memory: "),
                               ("argon_mem_text", 1, "Argon2-Memory: 12x"),
                               ("argon_parallel_0", 3, "Argon2-Parallelism: 0"),
                               ("argon_kdf_unknown", 0, "Key-Derivation: Argon2x"),
                               ("argon_salt_odd", 4, "Argon2-Salt: abc"),
                               ("argon_salt_text", 4, "Argon2-Salt: zz")):
        lines = list(enc)
        lines[a + index] = value
        put(name + ".vkf", text(lines))
    upper_salt = list(enc)
    upper_salt[a + 4] = upper_salt[a + 4].split(": ")[0] + ": " + upper_salt[a + 4].split(": ")[1].upper()
    put("argon_salt_upper.vkf", text(upper_salt))
    # An encrypted private blob whose length is not a multiple of 16.
    short = vkf_lines(2, algname, pub, priv, comment, pw)
    pi = 4 + npub
    blob = base64.b64decode("".join(short[pi + 1:-1]))[:-1]
    sl = base64_lines(blob)
    put("enc_not16.vkf", text(short[:pi] + [f"Private-Lines: {len(sl)}"] + sl + short[-1:]))
    # RSA with an even prime, its MAC valid.
    rk = load_openssh(os.path.join(d, "src_rsa2048")).private_numbers()
    rpub = string(b"ssh-rsa") + mpint(rk.public_numbers.e) + mpint(rk.public_numbers.n)
    rpriv = mpint(rk.d) + mpint(rk.p + 1) + mpint(rk.q) + mpint(pow(rk.q, -1, rk.p))
    put("rsa_even_prime.vkf", text(vkf_lines(3, "ssh-rsa", rpub, rpriv, "even prime")))
    put("rsa_even_prime_v2aes.vkf", text(vkf_lines(2, "ssh-rsa", rpub, rpriv, "even prime", pw)))

    # The key-loading benchmark's files (bench/keyfile_bench.cpp).
    for name, mem, passes in (("bench_argon2id_8m.vkf", 8192, 21), ("bench_argon2id_256m.vkf", 262144, 3)):
        open(os.path.join(d, name), "w").write(text(vkf_lines(
            3, algname, pub, priv, comment, pw, "Argon2id", {"mem": mem, "passes": passes, "parallel": 1})))

    # SSH-1.
    k = write_ssh1(os.path.join(d, "ssh1"), pw)
    n, e = k.public_numbers.n, k.public_numbers.e
    put("ssh1_cipher1.key", ssh1_private_file(n, e, k.d, k.p, k.q, "c", cipher=1))
    put("ssh1_reserved.key", ssh1_private_file(n, e, k.d, k.p, k.q, "c", reserved=1))
    put("ssh1_truncated.key", ssh1_private_file(n, e, k.d, k.p, k.q, "c")[:100])
    put("ssh1_not8.key", ssh1_private_file(n, e, k.d, k.p, k.q, "c", pw)[:-3])
    put("ssh1_check.key", ssh1_private_file(n, e, k.d, k.p, k.q, "c", check2=b"\x4b\x1f"))
    put("ssh1_even_prime.key", ssh1_private_file(n, e, k.d, k.p + 1, k.q, "even prime"))
    put("ssh1_even_prime_3des.key", ssh1_private_file(n, e, k.d, k.p + 1, k.q, "even prime", pw))
    put("ssh1_bad_magic.key", b"SSH PRIVATE KEY FILE FORMAT 1.0\n\0" +
        ssh1_private_file(n, e, k.d, k.p, k.q, "c")[len(SSH1_MAGIC):])
    put("ssh1_exp_text.pub", f"{n.bit_length()} 12x45 {n} c\n")
    put("ssh1_mod_text.pub", f"{n.bit_length()} {e} {n}z c\n")
    put("ssh1_bits.pub", f"{n.bit_length() + 1} {e} {n} c\n")
    put("ssh1_two_fields.pub", f"{n.bit_length()} {e}\n")
    put("ssh1_double_space.pub", f"{n.bit_length()}  {e} {n}\n")
    put("ssh1_no_comment.pub", f"{n.bit_length()} {e} {n}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command")
    ap.add_argument("args", nargs="*")
    ap.add_argument("--passphrase", default="")
    ap.add_argument("--comment")
    a = ap.parse_args()
    if a.command == "convert":
        key = load_openssh(a.args[0])
        write_variants(key, a.args[1], a.passphrase,
                       a.comment if a.comment is not None else openssh_comment(a.args[0]))
    elif a.command == "ed448":
        write_ed448(a.args[0], a.passphrase, a.comment if a.comment is not None else "ed448 key")
    elif a.command == "ssh1":
        write_ssh1(a.args[0], a.passphrase)
    elif a.command == "fixtures":
        fixtures(a.args[0])
    elif a.command == "verify-ed448":
        pub, sig = bytes.fromhex(a.args[0]), bytes.fromhex(a.args[1])
        data = open(a.args[2], "rb").read()

        def strings(b):
            out, p = [], 0
            while p < len(b):
                n = struct.unpack(">I", b[p:p + 4])[0]
                out.append(b[p + 4:p + 4 + n])
                p += 4 + n
            return out
        alg, raw = strings(pub)
        salg, rawsig = strings(sig)
        if alg != b"ssh-ed448" or salg != b"ssh-ed448":
            return 1
        try:
            ed448.Ed448PublicKey.from_public_bytes(raw).verify(rawsig, data)
        except Exception:
            return 1
        return 0
    else:
        ap.error("unknown command")
    return 0


if __name__ == "__main__":
    sys.exit(main())
