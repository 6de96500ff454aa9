#!/usr/bin/env python3
"""Runs a command with a private sshd on loopback that takes the password of a user of its own
(named apart from the shared test user), naming them by environment variables: VT_SSHD_PORT,
VT_SSHD_USER, VT_SSHD_PWFILE (the password file as Wine sees it) and VT_SSHD_HOSTKEY (the Ed25519
host key's SHA-256 fingerprint). With Xvfb and xauth there, also a private X display on TCP for
X11 forwarding: VT_X11_DISPLAY and VT_X11_AUTHFILE (its authority file as Wine sees it). With
Xvfb and xdotool installed the command runs on a private X display, and VT_XDO_DIR names a folder
(as Wine sees it) where the command leaves typing requests: a file NAME.type holding a window
title, a line break and the text, which is typed into that window with xdotool and then removed.
Usage: with_sshd.py COMMAND ARGS..."""
import contextlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "ssh", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "..", "common"))
import sshd  # noqa: E402
import xvfb  # noqa: E402
from missing import missing  # noqa: E402


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def start_xvfb():
    """Xvfb on a free display :1NN; (process, display) or (None, None)."""
    for _ in range(20):
        n = 100 + random.randrange(100)
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten",
                                 "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return proc, f":{n}"
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        if proc.poll() is None:
            proc.terminate()
            proc.wait()
    return None, None


def ere_escape(text):
    return "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in text)


def typist(folder, env, stop):
    """Types each request in the folder into its window, oldest first, then removes it."""
    def xdo(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout
    while not stop.is_set():
        for name in sorted(os.listdir(folder), key=lambda n: int(n.split(".")[0])
                           if n.split(".")[0].isdigit() else 0):
            if not name.endswith(".type"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", newline="") as f:
                title, _, text = f.read().partition("\n")
            ids = xdo("search", "--name", f"^{ere_escape(title)}$").split()
            if ids:
                xdo("windowactivate", "--sync", ids[-1])
                xdo("windowfocus", "--sync", ids[-1])
                time.sleep(0.2)
            xdo("type", "--delay", "40", text)
            os.unlink(path)
        stop.wait(0.1)


def main():
    if not os.path.exists(sshd.SSHD):
        return missing("win_ssh_window_tests", "sshd is not installed")
    work = tempfile.mkdtemp(prefix="vt-win-sshd-")
    user = sshd.TestUser(work, name="vtwinsshuser")
    if user.password is None:
        return missing("win_ssh_window_tests", "the test user can only be made as root")
    have_x = all(shutil.which(t) for t in ("Xvfb", "xauth"))
    typing_x = None
    stop = threading.Event()
    try:
        with sshd.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                        "X11Forwarding yes", "XAuthLocation /usr/bin/xauth"],
                       key_types=("ed25519",)) as s, \
                (xvfb.Xvfb() if have_x else contextlib.nullcontext()) as x:
            fp = subprocess.run(["ssh-keygen", "-lf", s.keys[0] + ".pub"], capture_output=True,
                                text=True, check=True).stdout.split()[1]
            env = dict(os.environ, VT_SSHD_PORT=str(s.port), VT_SSHD_HOSTKEY=fp,
                       VT_SSHD_USER=user.name, VT_SSHD_PWFILE=wine_path(user.password_file))
            if x:
                env.update(VT_X11_DISPLAY=f"127.0.0.1:{x.number}",
                           VT_X11_AUTHFILE=wine_path(x.auth))
            if shutil.which("Xvfb") and shutil.which("xdotool"):
                typing_x, display = start_xvfb()
                if typing_x:
                    folder = os.path.join(work, "typing")
                    os.makedirs(folder)
                    env.update(DISPLAY=display, VT_XDO_DIR=wine_path(folder))
                    threading.Thread(target=typist, args=(folder, env, stop), daemon=True).start()
            return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        stop.set()
        if typing_x:
            typing_x.terminate()
            typing_x.wait()
        user.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
