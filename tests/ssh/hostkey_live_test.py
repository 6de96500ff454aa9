"""Live checks of host certificates (ssh_run against the installed sshd): the server presents a
certificate of tests/data/ssh/hostkeys (made by ssh-keygen), the client trusts that folder's
ca.pub for 127.0.0.1 through its settings file. A valid certificate is accepted without a
question and nothing is stored; an expired one, one for another name and one from an untrusted
authority are rejected with the check's reason and fall back to the host-key question.
Usage: hostkey_live_test.py SSH_RUN"""
import base64
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import check, events, fatals, need, ssh_run, sshd_fixture  # noqa: E402

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "ssh", "hostkeys")
ACCEPT = "SSH2_MSG_SERVICE_ACCEPT"
CERT_ALG = "ssh-ed25519-cert-v01@openssh.com"


def blob_base64(name):
    with open(os.path.join(KEYS, name)) as f:
        return f.read().split()[1]


class CertSshd(sshd_fixture.Sshd):
    """sshd whose only host key is the fixture key with the named certificate."""

    def __init__(self, cert):
        super().__init__(key_types=())
        key = os.path.join(self.dir, "host_ed25519")
        shutil.copy(os.path.join(KEYS, "host_ed25519"), key)
        os.chmod(key, 0o600)
        shutil.copy(os.path.join(KEYS, cert), key + "-cert.pub")
        with open(self.config, "a") as f:
            f.write(f"HostKey {key}\nHostCertificate {key}-cert.pub\n")
            f.write(f"HostKeyAlgorithms {CERT_ALG}\n")


def settings_with_ca(folder):
    # The store of trusted authorities: ca.pub, for 127.0.0.1.
    with open(os.path.join(folder, "vantulr.ini"), "w", newline="") as f:
        f.write("[SSH Host CA site]\r\nPublicKey=" + blob_base64("ca.pub") + "\r\n")
        f.write("Validity=127.0.0.1\r\nPermitRSASHA1=0\r\nPermitRSASHA256=1\r\n")
        f.write("PermitRSASHA512=1\r\n")


def run(port, folder, answer):
    log = os.path.join(folder, "packets.log")
    return ssh_run(port, "--settings-dir", folder, "--hostkey", answer, "--packet-log", log,
                   "--until-packet", ACCEPT)


def stored_keys(folder):
    with open(os.path.join(folder, "vantulr.ini"), newline="") as f:
        text = f.read()
    section = text.find("[SSH Host Keys]")
    if section < 0:
        return ""
    rest = text[section + len("[SSH Host Keys]"):].split("\r\n[", 1)[0]
    return rest.strip()


def case_trusted_valid_certificate():
    need(sshd_fixture.SSHD)
    with CertSshd("cert_valid.pub") as s, tempfile.TemporaryDirectory(prefix="vthk-") as d:
        settings_with_ca(d)
        code, err = run(s.port, d, "cancel")
        ev = events(err)
        check(code == 0, f"exit {code}: {err}")
        check("question: hostkey:" not in err, err)
        check("Certification authority matches 'site'" in ev, ev)
        check("Accepted certificate" in ev, ev)
        check('Certificate ID string is "id"' in ev, ev)
        check(stored_keys(d) == "", f"stored: {stored_keys(d)}")


REJECTED = [
    ("cert_expired.pub", "Certificate expired at "),
    ("cert_principal.pub", "Certificate's hostname list [\"other.example\"] does not contain "
     "expected hostname \"127.0.0.1\""),
    ("cert_untrusted.pub", "Certification authority is not trusted"),
]


def case_rejected_certificates_fall_back_to_the_question():
    need(sshd_fixture.SSHD)
    for cert, reason in REJECTED:
        with CertSshd(cert) as s, tempfile.TemporaryDirectory(prefix="vthk-") as d:
            settings_with_ca(d)
            code, err = run(s.port, d, "cancel")
            ev = events(err)
            check(any(e.startswith("Rejected host key certificate: " + reason) for e in ev),
                  f"{cert}: {ev}")
            check("question: hostkey: This server presented a certified host key:" in err,
                  f"{cert}: {err}")
            check("User aborted at host key verification" in ev + fatals(err), f"{cert}: {err}")
            check(stored_keys(d) == "", f"{cert}: stored {stored_keys(d)}")
            # Connecting once goes on, on the cache's word.
            code, err = run(s.port, d, "once")
            ev = events(err)
            check(code == 0, f"{cert}: exit {code}: {err}")
            check("Accepting certified host key anyway based on cache" in ev, f"{cert}: {ev}")


if __name__ == "__main__":
    sys.exit(lt.main(globals()))
