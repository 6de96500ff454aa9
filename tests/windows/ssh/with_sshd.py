#!/usr/bin/env python3
"""Runs a command with a private sshd on loopback that takes vtsshuser's password, naming it by
environment variables: VT_SSHD_PORT, VT_SSHD_PWFILE (the password file as Wine sees it) and
VT_SSHD_HOSTKEY (the Ed25519 host key's SHA-256 fingerprint); with Xvfb and xauth there, also a
private X display on TCP for X11 forwarding: VT_X11_DISPLAY and VT_X11_AUTHFILE (its authority
file as Wine sees it).
Usage: with_sshd.py COMMAND ARGS..."""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "ssh", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "..", "common"))
import sshd  # noqa: E402
import xvfb  # noqa: E402
from missing import missing  # noqa: E402


def main():
    if not os.path.exists(sshd.SSHD):
        return missing("win_ssh_window_tests", "sshd is not installed")
    work = tempfile.mkdtemp(prefix="vt-win-sshd-")
    user = sshd.TestUser(work)
    if user.password is None:
        return missing("win_ssh_window_tests", "the test user can only be made as root")
    have_x = all(shutil.which(t) for t in ("Xvfb", "xauth"))
    try:
        with sshd.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                        "X11Forwarding yes", "XAuthLocation /usr/bin/xauth"],
                       key_types=("ed25519",)) as s, \
                (xvfb.Xvfb() if have_x else contextlib.nullcontext()) as x:
            fp = subprocess.run(["ssh-keygen", "-lf", s.keys[0] + ".pub"], capture_output=True,
                                text=True, check=True).stdout.split()[1]
            env = dict(os.environ, VT_SSHD_PORT=str(s.port), VT_SSHD_HOSTKEY=fp,
                       VT_SSHD_PWFILE="Z:" + user.password_file.replace("/", "\\"))
            if x:
                env.update(VT_X11_DISPLAY=f"127.0.0.1:{x.number}",
                           VT_X11_AUTHFILE="Z:" + x.auth.replace("/", "\\"))
            return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        user.remove()


if __name__ == "__main__":
    sys.exit(main())
