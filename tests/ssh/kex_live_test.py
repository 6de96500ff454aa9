"""Live checks of the SSH-2 transport (ssh_run) against the installed sshd and dropbear: every
key-exchange method, host-key type, cipher and MAC one per run up to SERVICE_ACCEPT, re-keys by
data volume on both sides, the re-key specials, and forced server-bug settings.
Usage: kex_live_test.py SSH_RUN"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import check, events, fatals, need, ssh_run, sshd_fixture  # noqa: E402

STRICT = "Enabling strict key exchange semantics"
ACCEPT = "SSH2_MSG_SERVICE_ACCEPT"
# Logged as the first exchange ends.
KEYS_IN = "inbound MAC algorithm"
# Every method of ours, above the warning line so that no question comes.
ALL_KEX = "KEX=ecdh,ntru-curve25519,dh-gex-sha1,dh-group18-sha512,dh-group16-sha512," \
          "dh-group14-sha1,dh-group1-sha1,WARN"
# Row of ecdsa-sha2-nistp256 in the host-key table (the argument of special 16).
ECDSA_ROW = 2
ALL_CIPHERS = "Cipher=aes,chacha20,aesgcm,3des,des,blowfish,arcfour,WARN"


def accepted(port, *args, timeout=10):
    """ssh_run until SERVICE_ACCEPT is in the packet log; (exit code, standard error)."""
    with tempfile.TemporaryDirectory(prefix="vtkex-") as d:
        log = os.path.join(d, "packets.log")
        return ssh_run(port, "--packet-log", log, "--until-packet", ACCEPT, *args,
                       timeout=timeout)


def expect_accept(port, doing, *args):
    code, err = accepted(port, *args)
    check(code == 0, f"exit {code}: {err}")
    ev = events(err)
    check(STRICT in ev, f"no strict key exchange: {err}")
    check(any(e.startswith(doing) for e in ev), f"no {doing!r}: {err}")
    check("Sanitizer" not in err and "runtime error" not in err, f"sanitizer report: {err}")
    return ev


KEX_ROWS = [
    ("diffie-hellman-group1-sha1", "Doing Diffie-Hellman key exchange using 1024-bit modulus "
     "and hash SHA-1"),
    ("diffie-hellman-group14-sha1", "Doing Diffie-Hellman key exchange using 2048-bit modulus "
     "and hash SHA-1"),
    ("diffie-hellman-group14-sha256", "Doing Diffie-Hellman key exchange using 2048-bit "
     "modulus and hash SHA-256"),
    ("diffie-hellman-group16-sha512", "Doing Diffie-Hellman key exchange using 4096-bit "
     "modulus and hash SHA-512"),
    ("diffie-hellman-group18-sha512", "Doing Diffie-Hellman key exchange using 8192-bit "
     "modulus and hash SHA-512"),
    ("diffie-hellman-group-exchange-sha1", "Doing Diffie-Hellman group exchange"),
    ("diffie-hellman-group-exchange-sha256", "Doing Diffie-Hellman group exchange"),
    ("ecdh-sha2-nistp256", "Doing ECDH key exchange with curve nistp256, using hash SHA-256"),
    ("ecdh-sha2-nistp384", "Doing ECDH key exchange with curve nistp384, using hash SHA-384"),
    ("ecdh-sha2-nistp521", "Doing ECDH key exchange with curve nistp521, using hash SHA-512"),
    ("curve25519-sha256", "Doing ECDH key exchange with curve Curve25519, using hash SHA-256"),
    ("curve25519-sha256@libssh.org", "Doing ECDH key exchange with curve Curve25519"),
    ("sntrup761x25519-sha512", "Doing NTRU Prime / Curve25519 hybrid key exchange"),
    ("sntrup761x25519-sha512@openssh.com", "Doing NTRU Prime / Curve25519 hybrid key exchange"),
]


def case_every_kex_method():
    need(sshd_fixture.SSHD)
    for name, doing in KEX_ROWS:
        with sshd_fixture.Sshd(lines=[f"KexAlgorithms {name}"]) as s:
            ev = expect_accept(s.port, doing, "-o", ALL_KEX)
            if "group-exchange" in name:
                check(any("with a server-supplied group" in e for e in ev), f"{name}: {ev}")


def case_weak_kex_asks():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd(lines=["KexAlgorithms diffie-hellman-group1-sha1"]) as s:
        code, err = accepted(s.port, "--weak", "cancel")
        check("User aborted at kex warning" in events(err), err)
        check(err.count("question: weak:") == 1, err)


HOSTKEY_ROWS = [
    ("ed25519", "ssh-ed25519", "ssh-ed25519 255 SHA256:"),
    ("ecdsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256 256 SHA256:"),
    ("rsa", "rsa-sha2-256", "ssh-rsa 3072 SHA256:"),
    ("rsa", "rsa-sha2-512", "ssh-rsa 3072 SHA256:"),
    ("rsa", "ssh-rsa", "ssh-rsa 3072 SHA256:"),
    ("dsa", "ssh-dss", "ssh-dss 1024 SHA256:"),
]


def case_every_host_key_type():
    need(sshd_fixture.SSHD)
    for keytype, alg, fingerprint in HOSTKEY_ROWS:
        with sshd_fixture.Sshd(lines=[f"HostKeyAlgorithms {alg}"], key_types=(keytype,)) as s:
            code, err = accepted(s.port)
            check(code == 0, f"{alg}: exit {code}: {err}")
            check(any(e.startswith(fingerprint) for e in events(err)), f"{alg}: {err}")


def case_ecdsa_curves():
    need(sshd_fixture.SSHD)
    for bits in ("384", "521"):
        d = tempfile.mkdtemp(prefix="vtkexkey-")
        try:
            key = os.path.join(d, "host_ecdsa")
            subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", bits, "-N", "", "-f", key],
                           check=True)
            with sshd_fixture.Sshd(lines=[f"HostKey {key}",
                                          f"HostKeyAlgorithms ecdsa-sha2-nistp{bits}"],
                                   key_types=()) as s:
                code, err = accepted(s.port)
                check(code == 0, f"nistp{bits}: exit {code}: {err}")
                check(any(e.startswith(f"ecdsa-sha2-nistp{bits} {bits} SHA256:")
                          for e in events(err)), err)
        finally:
            shutil.rmtree(d, ignore_errors=True)


CIPHERS = ["chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr",
           "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-cbc", "aes192-cbc",
           "aes256-cbc", "3des-cbc"]
# Our MAC list has no hmac-md5-96.
MACS = ["hmac-sha1", "hmac-sha1-96", "hmac-sha2-256", "hmac-sha2-512", "hmac-md5"]


def streamed(port, *args, stream="1048576", timeout=30):
    """Exchange, SERVICE_ACCEPT and a stream of IGNORE packets after the first exchange."""
    code, err = accepted(port, "-o", ALL_CIPHERS, "--ignore-after", f"{KEYS_IN}={stream}",
                         *args, timeout=timeout)
    check(code == 0, f"exit {code}: {err}")
    check(not fatals(err), err)
    return events(err)


def case_every_cipher_and_mac():
    # sshd takes no key re-exchange before authentication: the stream runs under the first
    # keys here, and the re-keys run against dropbear below.
    need(sshd_fixture.SSHD)
    rows = [(c, "hmac-sha2-256") for c in CIPHERS]
    rows += [("aes128-ctr", m) for m in MACS]
    rows += [("aes128-ctr", m + "-etm@openssh.com") for m in MACS]
    rows += [("aes256-cbc", "hmac-sha1-etm@openssh.com")]
    for cipher, mac in rows:
        with sshd_fixture.Sshd(lines=[f"Ciphers {cipher}", f"MACs {mac}"]) as s:
            try:
                streamed(s.port, "-o", "RekeyBytes=0")
            except AssertionError as e:
                raise AssertionError(f"{cipher} {mac}: {e}")
            log = s.read_log()
            check("Bad packet length" not in log and "Corrupted MAC" not in log,
                  f"{cipher} {mac}: {log[-2000:]}")


def case_sshd_refuses_rekey_before_authentication():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        code, err = ssh_run(s.port, "--special-after", f"{KEYS_IN}=15", "--until", "never")
        check("Initiating key re-exchange (at user request)" in events(err), err)
        check(fatals(err) == ["Received unexpected packet when expecting KEXINIT, type 3 "
                              "(SSH2_MSG_UNIMPLEMENTED)"], err)


class Dropbear:
    """dropbear on a free port with the given host key types."""

    def __init__(self, types=("ed25519", "ecdsa")):
        self.types = types

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="vtkexdb-")
        keys = []
        for t in self.types:
            key = os.path.join(self.dir, f"host_{t}")
            subprocess.run(["dropbearkey", "-t", t, "-f", key], capture_output=True, check=True)
            keys += ["-r", key]
        self.port = sshd_fixture.free_port()
        self.proc = subprocess.Popen(["dropbear", "-F", "-E", "-p", f"127.0.0.1:{self.port}"]
                                     + keys, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not sshd_fixture.wait_for_port(self.port, self.proc):
            self.__exit__()
            raise AssertionError("dropbear did not start")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def case_dropbear_rekeys():
    need("dropbear")
    need("dropbearkey")
    with Dropbear() as d:
        # Each cipher family dropbear has (no AES-GCM) first in turn; sshd takes no re-key
        # before authentication.
        for first, shown in (("aes", "AES-256 SDCTR"), ("chacha20", "ChaCha20")):
            ev = streamed(d.port, "-o", "RekeyBytes=256K", "-o", ALL_KEX, "-o",
                          f"Cipher={first},aes,chacha20,aesgcm,3des,WARN")
            check(any(e.startswith("Doing ") for e in ev), ev)
            check("Initiating key re-exchange (too much data sent)" in ev, f"{first}: {ev}")
            inbound = [e for e in ev if e.startswith(f"Initialised {shown}") and "inbound" in e]
            check(len(inbound) >= 2, f"{first}: no completed re-key: {ev}")
        code, err = ssh_run(d.port, "--special-after", f"{KEYS_IN}=15", "--until",
                            "Initiating key re-exchange (at user request)", "--until", "never",
                            timeout=3)
        ev = events(err)
        check(len([e for e in ev if KEYS_IN in e]) == 2, err)
        check(not fatals(err), err)


def case_dropbear_host_keys():
    need("dropbear")
    need("dropbearkey")
    for t, fingerprint in (("ed25519", "ssh-ed25519 255 SHA256:"),
                           ("ecdsa", "ecdsa-sha2-nistp256 256 SHA256:"),
                           ("rsa", "ssh-rsa ")):
        with Dropbear(types=(t,)) as d:
            code, err = accepted(d.port)
            check(code == 0, f"{t}: exit {code}: {err}")
            ev = events(err)
            check(STRICT in ev and any(e.startswith(fingerprint) for e in ev), f"{t}: {err}")


def case_host_certificates():
    """sshd presents an ed25519 host certificate from ssh-keygen; our trusted authority for
    127.0.0.1 is the signing one or another."""
    need(sshd_fixture.SSHD)
    with tempfile.TemporaryDirectory(prefix="vtkexca-") as d:
        cas = {}
        for name in ("ca", "other_ca"):
            cas[name] = os.path.join(d, name)
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cas[name]],
                           check=True)
        key = os.path.join(d, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        rows = [
            # (signing options, trusted authority, rejection text or None)
            ([], "ca", None),
            (["-V", "20000101:20000102"], "ca", "Rejected host key certificate: "),
            ([], "other_ca", "Rejected host key certificate: Certification authority is not "
             "trusted"),
            (["-n", "other.example"], "ca", "Rejected host key certificate: "),
        ]
        for opts, trusted, rejected in rows:
            cert = key + "-cert.pub"
            if os.path.exists(cert):
                os.unlink(cert)
            principal = [] if "-n" in opts else ["-n", "127.0.0.1"]
            subprocess.run(["ssh-keygen", "-q", "-s", cas["ca"], "-h", "-I", "vtid"] + principal
                           + opts + [key + ".pub"], check=True, capture_output=True)
            store = os.path.join(d, f"store-{len(opts)}-{trusted}")
            os.makedirs(store, exist_ok=True)
            with sshd_fixture.Sshd(lines=[f"HostKey {key}", f"HostCertificate {cert}"],
                                   key_types=()) as s:
                for run in range(2):
                    code, err = accepted(s.port, "--settings-dir", store, "--trust-ca",
                                         f"vtca={cas[trusted]}.pub=127.0.0.1", "--hostkey",
                                         "accept")
                    ev = events(err)
                    what = f"{opts} {trusted} run {run}"
                    check(code == 0, f"{what}: exit {code}: {err}")
                    check("Host key is a certificate. Hash including certificate:" in ev, err)
                    asked = err.count("question: hostkey:")
                    if rejected is None:
                        check("Accepted certificate" in ev and asked == 0, f"{what}: {err}")
                        with open(os.path.join(store, "vantulr.ini")) as f:
                            check(":127.0.0.1=" not in f.read(), f"{what}: a host key stored")
                    else:
                        check(any(e.startswith(rejected) for e in ev), f"{what}: {err}")
                        # Stored by the first run's answer, so asked only once.
                        check(asked == (1 if run == 0 else 0), f"{what}: {err}")


def case_cross_certification():
    need("dropbear")
    need("dropbearkey")
    with Dropbear() as d, tempfile.TemporaryDirectory(prefix="vtkexstore-") as store:
        # The first run stores the ed25519 key; the second caches the ECDSA one too without a
        # question; the third, preferring ECDSA, finds it stored.
        code, err = accepted(d.port, "--hostkey", "accept", "--settings-dir", store)
        check(code == 0 and err.count("question: hostkey:") == 1, f"exit {code}: {err}")
        code, err = ssh_run(d.port, "--settings-dir", store, "--special-after",
                            f"{KEYS_IN}=16:{ECDSA_ROW}", "--until",
                            "Storing additional host key for this host:", "--hostkey", "cancel")
        check(code == 0, f"exit {code}: {err}")
        check("question: hostkey:" not in err, err)
        code, err = accepted(d.port, "--settings-dir", store, "--hostkey", "cancel",
                             "-o", "HostKey=ecdsa,ed25519,rsa,dsa,WARN")
        check(code == 0, f"exit {code}: {err}")
        check(any(e.startswith("ecdsa-sha2-nistp") for e in events(err)), err)


def case_forced_server_bugs():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        code, err = accepted(s.port, "-o", "BugFilterKexinit=2")
        check(code == 0, f"filtered KEXINIT: exit {code}: {err}")
        # Keys made without K: sshd finds our MAC wrong, and we cannot read its disconnect.
        code, err = accepted(s.port, "-o", "BugDeriveKey2=2")
        check(code != 0, f"wrong keys connected: {err}")
        check(fatals(err) == ["Incoming packet was garbled on decryption"], err)
        check("message authentication code incorrect" in s.read_log(), s.read_log()[-2000:])


PYTHON = "/usr/bin/python3"  # Debian's, with its asyncssh
ASYNCSSH_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers",
                               "asyncssh_server.py")


class AsyncsshServer:
    """asyncssh_server.py on a free port; `lacks` is set when asyncssh refused the lists."""

    def __init__(self, *args):
        self.args = list(args)

    def __enter__(self):
        self.proc = subprocess.Popen([PYTHON, ASYNCSSH_SERVER] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        self.lacks = line if line.startswith("unsupported") or not line else None
        self.port = None if self.lacks else int(line)
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def need_asyncssh():
    r = subprocess.run([PYTHON, "-c", "import asyncssh"], capture_output=True)
    if r.returncode != 0:
        raise lt.Skip("python3-asyncssh is not installed")


ASYNCSSH_ROWS = [
    # (server options, what our log must show)
    (("--kex", "rsa2048-sha256"), "Doing RSA key exchange with hash SHA-256"),
    (("--kex", "rsa1024-sha1"), "Doing RSA key exchange with hash SHA-1"),
    (("--kex", "diffie-hellman-group15-sha512"), "Doing Diffie-Hellman key exchange using "
     "3072-bit modulus and hash SHA-512"),
    (("--kex", "diffie-hellman-group17-sha512"), "Doing Diffie-Hellman key exchange using "
     "6144-bit modulus and hash SHA-512"),
    (("--kex", "curve448-sha512"), "Doing ECDH key exchange with curve Curve448"),
    (("--hostkey", "ssh-ed448"), "ssh-ed448 448 SHA256:"),
    (("--cipher", "arcfour256"), "Initialised Arcfour-256 outbound encryption"),
    (("--cipher", "arcfour128"), "Initialised Arcfour-128 outbound encryption"),
    (("--cipher", "blowfish-cbc"), "Initialised Blowfish-128 CBC outbound encryption"),
    (("--cipher", "3des-cbc"), "Initialised triple-DES CBC outbound encryption"),
]


def case_asyncssh_methods():
    need_asyncssh()
    lacking = []
    for opts, want in ASYNCSSH_ROWS:
        with AsyncsshServer(*opts) as a:
            if a.lacks:
                lacking.append(f"{opts}: {a.lacks}")
                continue
            code, err = accepted(a.port, "-o", ALL_KEX, "-o", ALL_CIPHERS,
                                 "-o", "HostKey=ed448,ed25519,ecdsa,rsa,dsa,WARN")
            check(code == 0, f"{opts}: exit {code}: {err}")
            check(any(e.startswith(want) for e in events(err)), f"{opts}: no {want!r}: {err}")
    for line in lacking:
        print(f"asyncssh lacks {line}")


def case_asyncssh_plain_zlib():
    need_asyncssh()
    with AsyncsshServer("--compression", "zlib") as a:
        check(not a.lacks, a.lacks)
        code, err = accepted(a.port, "-o", "Compression=1")
        check(code == 0, f"exit {code}: {err}")
        ev = events(err)
        check("Initialised zlib (RFC1950) decompression" in ev, err)
        check(not any(e.startswith("Will enable") for e in ev), err)


TERRAPIN = "SSH connection is vulnerable to 'Terrapin' attack (CVE-2023-48795)"


def case_tinysshd_terrapin():
    """tinysshd has no strict key exchange and only ChaCha20-Poly1305."""
    need("/usr/sbin/tinysshd")
    need("tinysshd-makekey")
    need("socat")
    with tempfile.TemporaryDirectory(prefix="vtkexts-") as d:
        keys = os.path.join(d, "keys")
        subprocess.run(["tinysshd-makekey", keys], check=True, capture_output=True)
        port = sshd_fixture.free_port()
        proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                 f"EXEC:/usr/sbin/tinysshd {keys}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            check(sshd_fixture.wait_for_port(port, proc), "socat did not start")
            code, err = accepted(port)
            ev = events(err)
            check(code == 0, f"exit {code}: {err}")
            check(TERRAPIN in ev and STRICT not in ev, err)
            check(err.count("question: weak:") == 1, err)
            check("Continuing despite 'Terrapin' vulnerability, at user request" in ev, err)
            code, err = accepted(port, "--weak", "cancel")
            check("User aborted at vulnerability warning" in events(err), err)
        finally:
            proc.terminate()
            proc.wait()


def exchange_through_relay(port, up=None, down=None):
    """accepted() through a fault relay; (exit code, standard error, relay). Fails on a
    sanitizer report or a run over 10 s."""
    with lt.FaultRelay(port, up=up, down=down, time_limit=10) as relay:
        start = time.monotonic()
        code, err = accepted(relay.port, timeout=8)
        took = time.monotonic() - start
    check("Sanitizer" not in err and "runtime error" not in err, f"sanitizer report: {err}")
    check(took < 10, f"{up} {down} took {took:.1f} s")
    return code, err, relay


def case_relay_across_the_exchange():
    """The server's bytes from the end of its KEXINIT to SERVICE_ACCEPT: cut at 40 offsets,
    each ends as a close; bits flipped in the reply and after NEWKEYS give their texts."""
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd(lines=["KexAlgorithms curve25519-sha256"]) as s:
        code, err, relay = exchange_through_relay(s.port)
        check(code == 0, f"exit {code}: {err}")
        down = bytes(relay.seen["down"])
        start = lt.faultrelay.greeting_and_kexinit_length(down)
        check(start is not None and start < len(down), "no KEXINIT from sshd")
        offsets = sorted({start + i * (len(down) - start - 1) // 39 for i in range(40)})
        check(len(offsets) == 40, f"{len(offsets)} offsets")
        for n in offsets:
            code, err, _ = exchange_through_relay(s.port, down=lt.Fault.truncate(n))
            check(fatals(err) == [lt.CLOSED], f"cut at {n}: {err}")
        reply = start + 4 + 1 + 1 + 4  # a byte inside the reply's host key
        rows = [
            (reply + 8, ("Signature from server's host key is invalid",
                         "Server's host key is invalid", "Unable to parse ECDH reply packet")),
            (len(down) - 10, ("Incorrect MAC received on packet",)),
        ]
        for offset, wants in rows:
            code, err, _ = exchange_through_relay(s.port, down=lt.Fault.flip(offset, 0))
            check(any(fatals(err) == [w] for w in wants), f"flip at {offset}: {err}")


def take_string(b):
    n = int.from_bytes(b[:4], "big")
    check(len(b) == 4 + n, f"not one string: {b.hex()}")
    return b[4:]


def take_mpint(b):
    return int.from_bytes(take_string(b), "big", signed=True)


def put_string(b):
    return len(b).to_bytes(4, "big") + b


def put_mpint(x):
    if x == 0:
        return put_string(b"")
    raw = x.to_bytes((x.bit_length() + 8) // 8, "big")  # a leading zero keeps it positive
    return put_string(raw)


# The fields after the common prefix, and how each is encoded; K's form last.
HASH_LAYOUTS = {
    "dh": ([("K_S", "s"), ("e", "m"), ("f", "m")], "m"),
    "gex": ([("K_S", "s"), ("min", "u"), ("n", "u"), ("max", "u"), ("p", "m"), ("g", "m"),
             ("e", "m"), ("f", "m")], "m"),
    "ecdh": ([("K_S", "s"), ("Q_C", "s"), ("Q_S", "s")], "m"),
    "hybrid": ([("K_S", "s"), ("Q_C", "s"), ("Q_S", "s")], "s"),
    "rsa": ([("K_S", "s"), ("K_T", "s"), ("secret", "s")], "m"),
}


def encode(kind, wire):
    if kind == "s":
        return put_string(take_string(wire))
    if kind == "m":
        return put_mpint(take_mpint(wire))
    check(len(wire) == 4, f"not a uint32: {wire.hex()}")
    return int.from_bytes(wire, "big").to_bytes(4, "big")


def recompute(err, family, hashname):
    fields = {}
    for line in err.splitlines():
        if line.startswith("exhash: "):
            name, hexval = line[len("exhash: "):].split(" ")
            fields[name] = bytes.fromhex(hexval)
    layout, k_kind = HASH_LAYOUTS[family]
    data = b"".join(encode("s", fields[n]) for n in ("V_C", "V_S", "I_C", "I_S"))
    data += b"".join(encode(kind, fields[n]) for n, kind in layout)
    data += encode(k_kind, fields["K"])
    return hashlib.new(hashname, data).digest(), fields["H"]


def case_exchange_hash_recomputed():
    need(sshd_fixture.SSHD)
    rows = [
        ("diffie-hellman-group14-sha256", "dh", "sha256"),
        ("diffie-hellman-group-exchange-sha256", "gex", "sha256"),
        ("curve25519-sha256", "ecdh", "sha256"),
        ("ecdh-sha2-nistp384", "ecdh", "sha384"),
        ("sntrup761x25519-sha512", "hybrid", "sha512"),
    ]
    for method, family, hashname in rows:
        with sshd_fixture.Sshd(lines=[f"KexAlgorithms {method}"]) as s:
            code, err = accepted(s.port, "--dump-exchange-hash")
            check(code == 0, f"{method}: exit {code}: {err}")
            ours, theirs = recompute(err, family, hashname)
            check(ours == theirs, f"{method}: {ours.hex()} != {theirs.hex()}")
    need_asyncssh()
    with AsyncsshServer("--kex", "rsa2048-sha256") as a:
        code, err = accepted(a.port, "--dump-exchange-hash")
        check(code == 0, f"rsa2048-sha256: exit {code}: {err}")
        ours, theirs = recompute(err, "rsa", "sha256")
        check(ours == theirs, f"rsa2048-sha256: {ours.hex()} != {theirs.hex()}")


if __name__ == "__main__":
    sys.exit(lt.main(globals()))
