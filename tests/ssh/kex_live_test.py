"""Live checks of the SSH-2 transport (ssh_run) against the installed sshd and dropbear: every
key-exchange method, host-key type, cipher and MAC one per run up to SERVICE_ACCEPT, re-keys by
data volume on both sides, the re-key specials, and forced server-bug settings.
Usage: kex_live_test.py SSH_RUN"""
import os
import shutil
import subprocess
import sys
import tempfile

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
    """dropbear on a free port with ed25519 and ECDSA host keys."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="vtkexdb-")
        keys = []
        for t in ("ed25519", "ecdsa"):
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
        ev = streamed(d.port, "-o", "RekeyBytes=256K", "-o", ALL_KEX)
        check(any(e.startswith("Doing ") for e in ev), ev)
        check("Initiating key re-exchange (too much data sent)" in ev, ev)
        check(len([e for e in ev if KEYS_IN in e]) >= 2, f"no completed re-key: {ev}")
        code, err = ssh_run(d.port, "--special-after", f"{KEYS_IN}=15", "--until",
                            "Initiating key re-exchange (at user request)", "--until", "never",
                            timeout=3)
        ev = events(err)
        check(len([e for e in ev if KEYS_IN in e]) == 2, err)
        check(not fatals(err), err)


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
        code, err = accepted(s.port, "-o", "BugDeriveKey2=2")
        check(code != 0, f"wrong keys connected: {err}")
        check(any("Incorrect MAC" in f or "garbled" in f or "disconnect" in f
                  for f in fatals(err)), err)


if __name__ == "__main__":
    sys.exit(lt.main(globals()))
