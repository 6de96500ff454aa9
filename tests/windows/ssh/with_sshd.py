#!/usr/bin/env python3
"""Runs a command with a private sshd on loopback that takes vtsshuser's password, naming it by
environment variables: VT_SSHD_PORT, VT_SSHD_PWFILE (the password file as Wine sees it) and
VT_SSHD_HOSTKEY (the Ed25519 host key's SHA-256 fingerprint); the server also takes the key
VT_SSHD_KEY (as Wine sees it) for vtsshuser, and VT_ECHO_PORT is a socat echo server.
Usage: with_sshd.py COMMAND ARGS..."""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "ssh", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "..", "common"))
import sshd  # noqa: E402
from missing import missing  # noqa: E402

KEYS = os.path.abspath(os.path.join(here, "..", "..", "data", "ssh", "keys", "private"))


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    if not os.path.exists(sshd.SSHD):
        return missing("win_ssh_window_tests", "sshd is not installed")
    work = tempfile.mkdtemp(prefix="vt-win-sshd-")
    echo = keydir = None
    user = sshd.TestUser(work)
    if user.password is None:
        return missing("win_ssh_window_tests", "the test user can only be made as root")
    try:
        # sshd reads the file as the user: a folder of its own that others may enter.
        keydir = tempfile.mkdtemp(prefix="vt-win-sshd-keys-")
        os.chmod(keydir, 0o755)
        shutil.copy(os.path.join(KEYS, "src_ed25519.pub"), os.path.join(keydir, "authorized_keys"))
        os.chmod(os.path.join(keydir, "authorized_keys"), 0o644)
        echo_port = sshd.free_port()
        echo = subprocess.Popen(["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,reuseaddr,fork",
                                 "EXEC:cat"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with sshd.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                        f"AuthorizedKeysFile {keydir}/authorized_keys"],
                       key_types=("ed25519",)) as s:
            fp = subprocess.run(["ssh-keygen", "-lf", s.keys[0] + ".pub"], capture_output=True,
                                text=True, check=True).stdout.split()[1]
            env = dict(os.environ, VT_SSHD_PORT=str(s.port), VT_SSHD_HOSTKEY=fp,
                       VT_SSHD_PWFILE=wine_path(user.password_file),
                       VT_SSHD_KEY=wine_path(os.path.join(KEYS, "ed25519.v3none.vkf")))
            if sshd.wait_for_port(echo_port, echo):
                env["VT_ECHO_PORT"] = str(echo_port)
            return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        if echo:
            echo.terminate()
            echo.wait()
        if keydir:
            shutil.rmtree(keydir, ignore_errors=True)
        user.remove()


if __name__ == "__main__":
    sys.exit(main())
