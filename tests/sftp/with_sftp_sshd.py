#!/usr/bin/env python3
"""Runs a command with a private sshd on loopback that serves SFTP from a scratch tree and takes
the test key for the current user, naming it all by environment variables: VT_SFTP_PORT,
VT_SFTP_HOSTKEY (the Ed25519 host key's SHA-256 fingerprint), VT_SFTP_USER, VT_SFTP_KEY (the
private key as Wine sees it), VT_SFTP_REMOTE (the served folder, its POSIX path),
VT_SFTP_LOCAL (a local scratch folder), VT_SFTP_KILL (a file whose appearance ends the SSH
sessions) and VT_SFTP_SHOT (where the screenshot goes).
Usage: with_sftp_sshd.py SCRATCH COMMAND ARGS..."""
import getpass
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "ssh", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "common"))
import sshd  # noqa: E402
from missing import missing  # noqa: E402

SFTP_SERVER = "/usr/lib/openssh/sftp-server"
KEYS = os.path.join(here, "..", "data", "ssh", "keys", "private")
NAME = "win_sftp_window_tests"


def win(path):
    return "Z:" + path.replace("/", "\\")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_trees(scratch):
    remote, local = os.path.join(scratch, "remote"), os.path.join(scratch, "local")
    shutil.rmtree(scratch, ignore_errors=True)
    write(os.path.join(remote, "file644.txt"), b"six four four\n", 0o644)
    write(os.path.join(remote, "run755.sh"), b"#!/bin/sh\necho hi\n", 0o755)
    write(os.path.join(remote, "renameme.txt"), b"rename me\n")
    write(os.path.join(remote, "deleteme.txt"), b"delete me\n")
    write(os.path.join(remote, "gone.txt"), b"removed behind the explorer's back\n")
    write(os.path.join(remote, "docs", "a.txt"), b"alpha\n")
    write(os.path.join(remote, "docs", "b.bin"), os.urandom(200000))
    write(os.path.join(remote, "docs", "sub", "c.txt"), b"gamma\n")
    for name in ("AUX.txt", "a:b", "trail.", "x\\y", "file2", "file10"):
        write(os.path.join(remote, "names", name), name.encode())
    os.symlink("docs", os.path.join(remote, "link-to-docs"))
    os.makedirs(os.path.join(remote, "many"))
    for i in range(10000):
        open(os.path.join(remote, "many", f"entry{i}"), "wb").close()
    with open(os.path.join(remote, "big.bin"), "wb") as f:
        f.truncate(512 << 20)
    write(os.path.join(local, "closing", "big.bin"), b"the old contents\n")
    write(os.path.join(local, "up", "x.txt"), b"upload x\n")
    write(os.path.join(local, "up", "inner", "y.bin"), os.urandom(70000))
    return remote, local


def kill_sessions_on(flag, listener, stop):
    while not stop.is_set():
        if os.path.exists(flag):
            for child in children(listener.pid):
                os.kill(child, signal.SIGKILL)
            os.remove(flag)
        time.sleep(0.05)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in (sshd.SSHD, SFTP_SERVER):
        if not os.path.exists(tool):
            return missing(NAME, tool + " is not installed")
    scratch = os.path.abspath(sys.argv[1])
    remote, local = make_trees(scratch)
    auth = os.path.join(scratch, "authorized_keys")
    shutil.copy(os.path.join(KEYS, "src_ed25519.pub"), auth)
    user = getpass.getuser()
    lines = ["PasswordAuthentication no", "KbdInteractiveAuthentication no",
             "PubkeyAuthentication yes", f"AuthorizedKeysFile {auth}", "PermitRootLogin yes",
             f"Subsystem sftp {SFTP_SERVER} -d {remote}"]
    with sshd.Sshd(lines, key_types=("ed25519",)) as s:
        fp = subprocess.run(["ssh-keygen", "-lf", s.keys[0] + ".pub"], capture_output=True,
                            text=True, check=True).stdout.split()[1]
        flag = os.path.join(scratch, "kill-sessions")
        env = dict(os.environ, VT_SFTP_PORT=str(s.port), VT_SFTP_HOSTKEY=fp, VT_SFTP_USER=user,
                   VT_SFTP_KEY=win(os.path.join(KEYS, "ed25519.v3none.vkf")),
                   VT_SFTP_REMOTE=remote, VT_SFTP_LOCAL=win(local), VT_SFTP_KILL=win(flag),
                   VT_SFTP_SHOT=win(os.path.join(scratch, "explorer-window.bmp")))
        stop = threading.Event()
        watcher = threading.Thread(target=kill_sessions_on, args=(flag, s.proc, stop))
        watcher.start()
        try:
            rc = subprocess.run(sys.argv[2:], env=env).returncode
        finally:
            stop.set()
            watcher.join()
        if rc:
            print(s.read_log()[-4000:])
        return rc


if __name__ == "__main__":
    sys.exit(main())
