"""Live checks of user authentication (ssh_run) against the installed sshd as root with its
throwaway user: passwords, PAM keyboard-interactive, key files of each type, RSA with SHA-2,
encrypted keys, certificates, ssh-agent, partial success and banners.
Usage: userauth_live_test.py SSH_RUN"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import Skip, check, events, fatals, need, ssh_run, sshd_fixture  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "data", "ssh", "keys", "private")
GRANTED = "Access granted"
PASSPHRASE = "correct horse"

class ExtraUser:
    """A throwaway user, removed afterwards (root only); no password when none is given."""

    def __init__(self, name, password=None):
        self.name = name
        self.password = password
        if subprocess.run(["id", name], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-m", name], check=True)
        if password is None:
            subprocess.run(["passwd", "-d", name], check=True, capture_output=True)
        else:
            subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        subprocess.run(["userdel", "-r", self.name], capture_output=True)


# This file's own throwaway user: other test programs set the shared one's password as they
# start, also while this one runs.
USER = "vtuauser"
_user = None


def throwaway_user(name):
    """A throwaway user with a random password; needs root and sshd."""
    need(sshd_fixture.SSHD)
    if os.geteuid() != 0:
        raise Skip("not root: no throwaway user")
    return ExtraUser(name, "Pw-" + os.urandom(9).hex())


def user():
    """The throwaway user, made once."""
    global _user
    if _user is None:
        _user = throwaway_user(USER)
    return _user


def answers_file(d, lines):
    path = os.path.join(d, "answers")
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path


def login(port, d, answers, *args, timeout=15):
    """ssh_run as the throwaway user until authentication ends."""
    code, err = ssh_run(port, "--user", USER,
                        "--answers", answers_file(d, answers), "--until", GRANTED, *args,
                        timeout=timeout)
    check("Sanitizer" not in err and "runtime error" not in err, f"sanitizer report: {err}")
    return code, err


def granted(code, err):
    check(code == 0 and GRANTED in events(err), f"exit {code}: {err}")


def key_sshd(tmp, extra=(), pubs=("src_ed25519.pub",), password=False):
    """sshd for public keys (and passwords when asked); authorized_keys written before it
    starts."""
    s = sshd_fixture.Sshd(lines=[f"PasswordAuthentication {'yes' if password else 'no'}",
                                 "KbdInteractiveAuthentication no",
                                 f"AuthorizedKeysFile {tmp}/authorized_keys", *extra])
    with open(os.path.join(tmp, "authorized_keys"), "w") as out:
        for p in pubs:
            with open(p if os.path.isabs(p) else os.path.join(KEYS, p)) as f:
                out.write(f.read().strip() + "\n")
    return s


def case_wrong_password_then_right():
    u = user()
    with tempfile.TemporaryDirectory() as d, \
            sshd_fixture.Sshd(lines=["PasswordAuthentication yes",
                                     "KbdInteractiveAuthentication no"]) as s:
        code, err = login(s.port, d, ["not-the-password", u.password])
        granted(code, err)
        check("Access denied" in err, err)
        check(events(err).count("Sent password") == 2, err)
        check(f"prompt: SSH password: {USER}@127.0.0.1's password: " in err, err)


def case_secrets_stay_out_of_the_packet_log():
    u = user()
    rows = [(["PasswordAuthentication yes", "KbdInteractiveAuthentication no"], False, "password"),
            (["PasswordAuthentication no", "KbdInteractiveAuthentication yes"], True, "answer")]
    for lines, pam, what in rows:
        for omit in (True, False):
            with tempfile.TemporaryDirectory() as d, \
                    sshd_fixture.Sshd(lines=lines, use_pam=pam) as s:
                log = os.path.join(d, "packets.log")
                code, err = login(s.port, d, ["wrong-" + u.password, u.password],
                                  "--packet-log", log, "-o",
                                  f"SSHLogOmitPasswords={1 if omit else 0}")
                granted(code, err)
                with open(log, "rb") as f:
                    text = f.read()
                # The log shows payloads in lines of 16 bytes, as hex and as text: a shown
                # secret of 24 bytes has 8 of them on one line.
                pw = u.password.encode()
                pieces = [pw[i:i + 8] for i in range(len(pw) - 7)]
                held = any(p in text or " ".join(f"{b:02x}" for b in p).encode() in text
                           for p in pieces)
                check(held != omit, f"{what}, omit {omit}: secret held {held}")


def case_trivial_login_is_refused_when_configured():
    user()
    with ExtraUser("vtsshnopw"), tempfile.TemporaryDirectory() as d, \
            sshd_fixture.Sshd(lines=["PasswordAuthentication yes", "PermitEmptyPasswords yes",
                                     "KbdInteractiveAuthentication no"]) as s:
        for notrivial in (False, True):
            code, err = ssh_run(s.port, "--user", "vtsshnopw", "--answers",
                                answers_file(d, []), "--until", GRANTED, "-o",
                                f"SshNoTrivialAuth={1 if notrivial else 0}", timeout=15)
            check(GRANTED in events(err), err)
            if notrivial:
                check(fatals(err) == ["Authentication was trivial! Abandoning session as "
                                      "specified in configuration."], err)
            else:
                check(code == 0 and not fatals(err), err)


def case_expired_password_dialogue():
    old, new = "Old-" + os.urandom(6).hex(), "New-" + os.urandom(6).hex() + "-x9"
    user()
    with ExtraUser("vtsshexp", old), tempfile.TemporaryDirectory() as d:
        subprocess.run(["chage", "-d", "0", "vtsshexp"], check=True)
        with sshd_fixture.Sshd(lines=["PasswordAuthentication no",
                                      "KbdInteractiveAuthentication yes"], use_pam=True) as s:
            code, err = ssh_run(s.port, "--user", "vtsshexp", "--answers",
                                answers_file(d, [old, old, new, new]), "--until", GRANTED,
                                timeout=20)
            check(code == 0 and GRANTED in events(err), f"exit {code}: {err}")
            prompts = [l for l in err.splitlines() if l.startswith("prompt: ")]
            check(len(prompts) >= 3, err)


def case_pam_keyboard_interactive():
    u = user()
    with tempfile.TemporaryDirectory() as d, \
            sshd_fixture.Sshd(lines=["PasswordAuthentication no",
                                     "KbdInteractiveAuthentication yes"], use_pam=True) as s:
        code, err = login(s.port, d, [u.password])
        granted(code, err)
        check("Attempting keyboard-interactive authentication" in events(err), err)
        # Debian's PAM asks "Password: "; the filter marks the server's line.
        check(any(l.startswith("prompt: ") and l.endswith("Password: ")
                  for l in err.splitlines()), err)
        check("Keyboard-interactive authentication prompts from server:" in err, err)
        check("End of keyboard-interactive prompts from server" in err, err)


def key_login(keyfile, answers=(), extra=(), pubs=("src_ed25519.pub",), args=()):
    user()
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        with key_sshd(d, extra, pubs) as s:
            code, err = login(s.port, d, list(answers), "--key", keyfile, *args)
            return code, err, s.read_log()


def case_key_files_of_each_type():
    rows = [("ed25519.v3none.vkf", "src_ed25519.pub", "ssh-ed25519"),
            ("ecdsa256.v3none.vkf", "src_ecdsa256.pub", "ecdsa-sha2-nistp256"),
            ("ecdsa384.v3none.vkf", "src_ecdsa384.pub", "ecdsa-sha2-nistp384"),
            ("ecdsa521.v3none.vkf", "src_ecdsa521.pub", "ecdsa-sha2-nistp521"),
            ("rsa2048.v3none.vkf", "src_rsa2048.pub", "rsa-sha2-512")]
    for vkf, pub, alg in rows:
        code, err, log = key_login(os.path.join(KEYS, vkf), pubs=[pub])
        granted(code, err)
        check("Sent public key signature" in events(err), err)
        check(f"Accepted publickey for {USER}" in log, log[-2000:])
        check(f"pkalg {alg}" in log, f"{vkf}: {alg} not offered: {log[-3000:]}")


def case_rsa_sha2_choice_follows_server_sig_algs():
    # sshd 9.2 names rsa-sha2-512 in "server-sig-algs" even when PubkeyAcceptedAlgorithms
    # takes only rsa-sha2-256: the key goes out as rsa-sha2-512, once, and is refused.
    code, err, log = key_login(os.path.join(KEYS, "rsa2048.v3none.vkf"),
                               extra=["PubkeyAcceptedAlgorithms rsa-sha2-256"],
                               pubs=["src_rsa2048.pub"])
    check("pkalg rsa-sha2-512" in log, log[-3000:])
    check(events(err).count("Offered public key") == 1, err)
    check("Server refused our key" in events(err), err)
    check(fatals(err) == ["No supported authentication methods available (server sent: "
                          "publickey)"], err)


def case_encrypted_key_after_a_wrong_passphrase():
    code, err, _ = key_login(os.path.join(KEYS, "ed25519.v3id.vkf"),
                             answers=["wrong", PASSPHRASE])
    granted(code, err)
    check("Wrong passphrase" in err, err)
    check('prompt: SSH key passphrase: Passphrase for key "ed25519 key": ' in err, err)


def case_certificate_login():
    need("ssh-keygen")
    user()
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/ca"], check=True)
        shutil.copy(os.path.join(KEYS, "src_ed25519.pub"), f"{d}/key.pub")
        subprocess.run(["ssh-keygen", "-q", "-s", f"{d}/ca", "-I", "id",
                        "-n", USER, f"{d}/key.pub"], check=True)
        cert = f"{d}/key-cert.pub"
        # Nothing in authorized_keys: only the authority vouches for the key.
        with key_sshd(d, [f"TrustedUserCAKeys {d}/ca.pub"], pubs=[]) as s:
            code, err = login(s.port, d, [], "--key", os.path.join(KEYS, "ed25519.v3none.vkf"),
                              "-o", f"DetachedCertificate={cert}")
            granted(code, err)
            check(f'Sending public key with certificate from "{cert}"' in events(err), err)
            check("ssh-ed25519-cert-v01@openssh.com" in s.read_log(), s.read_log()[-3000:])


def case_agent_key_with_public_only_file():
    need("ssh-agent")
    need("ssh-add")
    user()
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        sock = f"{d}/agent.sock"
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL)
        try:
            for k in ("src_ed25519", "src_rsa2048"):
                shutil.copy(os.path.join(KEYS, k), f"{d}/{k}")
                os.chmod(f"{d}/{k}", 0o600)
            for _ in range(100):
                if os.path.exists(sock):
                    break
                subprocess.run(["sleep", "0.05"])
            env = dict(os.environ, SSH_AUTH_SOCK=sock)
            subprocess.run(["ssh-add", "-q", f"{d}/src_ed25519", f"{d}/src_rsa2048"], env=env,
                           check=True, capture_output=True)
            os.environ["SSH_AUTH_SOCK"] = sock
            try:
                with key_sshd(d, pubs=["src_rsa2048.pub"]) as s:
                    code, err = login(s.port, d, [], "--key",
                                      os.path.join(KEYS, "src_rsa2048.pub"))
                    granted(code, err)
                    ev = events(err)
                    check("Mavrent has 2 SSH-2 keys" in ev, err)
                    check("Mavrent key #1 matches configured key file" in ev, err)
                    check("Sending Mavrent's response" in ev, err)
                    check("prompt: " not in err, err)
                    check("pkalg rsa-sha2-512" in s.read_log(), s.read_log()[-3000:])
            finally:
                del os.environ["SSH_AUTH_SOCK"]
        finally:
            agent.terminate()
            agent.wait()


def case_partial_success():
    u = user()
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        with key_sshd(d, ["AuthenticationMethods publickey,password"], password=True) as s:
            code, err = login(s.port, d, [u.password], "--key",
                              os.path.join(KEYS, "ed25519.v3none.vkf"))
            granted(code, err)
            check("Further authentication required" in events(err), err)
            check("Access denied" not in err, err)


def banner_run(size):
    user()
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        path = f"{d}/banner"
        line = "x" * 63 + "\n"
        with open(path, "w") as f:
            f.write((line * (size // 64 + 1))[:size - 1] + "\n")
        with key_sshd(d, [f"Banner {path}"]) as s:
            return login(s.port, d, [], "--key", os.path.join(KEYS, "ed25519.v3none.vkf"))


def case_banners():
    for size in (100, 34 * 1024):
        code, err = banner_run(size)
        granted(code, err)
        start = err.find("Pre-authentication banner message from server:")
        end = err.find("End of banner message from server")
        check(0 <= start < end, err[:2000])
        check(err.count("x" * 63) >= size // 64 - 1, f"{size}: banner text missing")
    # One packet above the packet layer's limit.
    code, err = banner_run(40 * 1024)
    check(fatals(err) == ["Incoming packet was garbled on decryption"], err[-2000:])


def case_gssapi_with_mic_against_a_loopback_realm():
    need(sshd_fixture.SSHD)
    sys.path.insert(0, os.path.join(HERE, "fixtures"))
    import kdc
    if not kdc.have_tools():
        raise Skip("krb5-kdc, krb5-admin-server and krb5-user are not installed")
    user()
    saved = dict(os.environ)
    # The principal's local name is the account sshd logs in to.
    with ExtraUser(kdc.USER), tempfile.TemporaryDirectory(prefix="vtuagss-") as d:
        realm = kdc.Realm(os.path.join(d, "kdc"))
        try:
            realm.up()
            os.environ.update(realm.env)
            with sshd_fixture.Sshd(lines=["GSSAPIAuthentication yes", "GSSAPIKeyExchange no",
                                          "GSSAPIStrictAcceptorCheck no",
                                          "PubkeyAuthentication no", "PasswordAuthentication no",
                                          "KbdInteractiveAuthentication no"]) as s:
                # A GSSAPI token is not trivial, so the refusal setting lets it through.
                for notrivial in (0, 1):
                    code, err = ssh_run(s.port, "--host", "localhost", "--user", kdc.USER,
                                        "--answers", answers_file(d, []), "--until", GRANTED,
                                        "-o", f"SshNoTrivialAuth={notrivial}", timeout=15)
                    check("Sanitizer" not in err and "runtime error" not in err, err)
                    granted(code, err)
                    ev = events(err)
                    check("GSSAPI authentication loop finished OK" in ev, err)
                    check("prompt: " not in err, err)
                    check(f"Accepted gssapi-with-mic for {kdc.USER}" in s.read_log(),
                          s.read_log()[-3000:])
        finally:
            os.environ.clear()
            os.environ.update(saved)
            realm.down()


def case_rekey_at_the_end_of_authentication_with_delayed_compression():
    # Our requests are held until their answers while compression waits for the login; sshd's
    # small limit is long passed by then and it re-keys right after its success message.
    u = user()
    with tempfile.TemporaryDirectory() as d, \
            sshd_fixture.Sshd(lines=["PasswordAuthentication yes",
                                     "KbdInteractiveAuthentication no", "Compression yes",
                                     "RekeyLimit 1K"]) as s:
        code, err = login(s.port, d, ["wrong-" + u.password, u.password], "-o", "Compression=1",
                          "--until", "Remote side initiated key re-exchange",
                          "--until-count", "inbound encryption=2",
                          "--until", "Started a shell/command", timeout=20)
        granted(code, err)
        ev = events(err)
        check("Access denied" in err, err)
        check(ev.index("Initialised delayed zlib (RFC1950) compression") < ev.index(GRANTED)
              < ev.index("Remote side initiated key re-exchange")
              < ev.index("Started a shell/command"), err[-3000:])
        check(not fatals(err), err)


def case_dropbear_password_and_keys():
    need("dropbear")
    need("dropbearkey")
    from kex_live_test import Dropbear
    u = user()
    home = os.path.expanduser(f"~{USER}")
    os.makedirs(f"{home}/.ssh", exist_ok=True)
    with open(f"{home}/.ssh/authorized_keys", "w") as out:
        for pub in ("src_ed25519.pub", "src_rsa2048.pub"):
            with open(os.path.join(KEYS, pub)) as f:
                out.write(f.read().strip() + "\n")
    subprocess.run(["chown", "-R", f"{USER}:", f"{home}/.ssh"], check=True)
    os.chmod(f"{home}/.ssh", 0o700)
    os.chmod(f"{home}/.ssh/authorized_keys", 0o600)
    with Dropbear() as db, tempfile.TemporaryDirectory() as d:
        code, err = login(db.port, d, ["wrong", u.password])
        granted(code, err)
        check("Access denied" in err, err)
        for vkf in ("ed25519.v3none.vkf", "rsa2048.v3none.vkf"):
            code, err = login(db.port, d, [], "--key", os.path.join(KEYS, vkf))
            granted(code, err)
            check("Sent public key signature" in events(err), f"{vkf}: {err}")


DEBIAN_PYTHON = "/usr/bin/python3"


class AsyncsshServer:
    """fixtures/asyncssh_server.py in one of its modes, under Debian's Python (where
    python3-asyncssh lives), stopped by pid."""

    def __init__(self, mode, *args):
        need(DEBIAN_PYTHON)
        if subprocess.run([DEBIAN_PYTHON, "-c", "import asyncssh"],
                          capture_output=True).returncode != 0:
            raise Skip("python3-asyncssh is not installed")
        self.dir = tempfile.mkdtemp(prefix="vtuaas-")
        portfile = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen([DEBIAN_PYTHON, "-W", "ignore",
                                      os.path.join(HERE, "fixtures", "asyncssh_server.py"),
                                      mode, portfile, *args], stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(portfile) and open(portfile).read():
                break
            subprocess.run(["sleep", "0.05"])
        self.port = int(open(portfile).read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def case_asyncssh_password_change():
    with AsyncsshServer("changereq") as a, tempfile.TemporaryDirectory() as d:
        # A blank current password keeps the one typed first; a mismatch asks all three again.
        code, err = ssh_run(a.port, "--user", "someone", "--answers",
                            answers_file(d, ["old", "", "new-pass", "typo", "",
                                             "new-pass", "new-pass"]),
                            "--until", GRANTED, timeout=15)
        check(code == 0 and GRANTED in events(err), f"exit {code}: {err}")
        check("Server requested password change" in events(err), err)
        check("Passwords do not match" in err, err)
        check("Sent new password" in events(err), err)
        check("prompt: New SSH password: Enter new password: " in err, err)


def case_asyncssh_rsa_without_sha2_gets_ssh_rsa():
    with AsyncsshServer("sha1", os.path.join(KEYS, "src_rsa2048.pub")) as a, \
            tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "packets.log")
        code, err = ssh_run(a.port, "--user", "someone", "--answers", answers_file(d, []),
                            "--key", os.path.join(KEYS, "rsa2048.v3none.vkf"),
                            "--packet-log", log, "--until", GRANTED, timeout=15)
        check(code == 0 and GRANTED in events(err), f"exit {code}: {err}")
        with open(log, errors="replace") as f:
            text = f.read()
        # The offer names the plain algorithm: "ssh-rsa" in the request, no SHA-2 name.
        check("ssh-rsa" in text and "rsa-sha2" not in text.split("USERAUTH_REQUEST", 1)[-1],
              text[-3000:])


def case_asyncssh_keyboard_interactive_without_prompts():
    with AsyncsshServer("kbdint") as a, tempfile.TemporaryDirectory() as d:
        code, err = ssh_run(a.port, "--user", "someone", "--answers", answers_file(d, []),
                            "--until", GRANTED, "-o", "SshNoTrivialAuth=1", timeout=15)
        check(GRANTED in events(err), err)
        # No prompt was sent, so the login was trivial.
        check(fatals(err) == ["Authentication was trivial! Abandoning session as specified in "
                              "configuration."], err)
        check("Keyboard-interactive authentication prompts from server" not in err, err)
        start = err.find("Pre-authentication banner message from server:")
        check(0 <= start < err.find("first part of the banner")
              < err.find("second part, no line end\n")
              < err.find("End of banner message from server"), err)


if __name__ == "__main__":
    try:
        sys.exit(lt.main(globals()))
    finally:
        if _user is not None:
            _user.remove()
