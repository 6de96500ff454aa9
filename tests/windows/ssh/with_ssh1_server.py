#!/usr/bin/env python3
"""Runs a command with the stand-in SSH-1 server (tests/ssh/peers/ssh1_server.py) on loopback,
naming it by environment variables: VT_SSH1_PORT, VT_SSH1_PWFILE (the password file as Wine
sees it), VT_SSH1_HOSTKEY (the host key's MD5 fingerprint) and VT_SSH1_RECORD (the packets it
received). The server logs in with the password, prints a line and, 3 s later, sends exit
status 0.
Usage: with_ssh1_server.py COMMAND ARGS..."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "common"))
from missing import missing  # noqa: E402

SERVER = os.path.join(here, "..", "..", "ssh", "peers", "ssh1_server.py")
PYTHON = "/usr/bin/python3"


def main():
    if subprocess.run([PYTHON, "-c", "import cryptography"], capture_output=True).returncode:
        return missing("win_ssh1_window_tests", "python3-cryptography is not installed")
    work = tempfile.mkdtemp(prefix="vt-win-ssh1-")
    try:
        pwfile = os.path.join(work, "password")
        with open(pwfile, "w") as f:
            f.write("pass5\n")
        port_file, fp_file = os.path.join(work, "port"), os.path.join(work, "fingerprint")
        record = os.path.join(work, "record")
        server = subprocess.Popen([PYTHON, SERVER, "--port-file", port_file, "--record", record,
                                   "--fingerprint-file", fp_file, "--password", "pass5",
                                   "--command-out", "hello from the SSH-1 stand-in\r\n",
                                   "--exit-delay", "3"])
        try:
            for _ in range(250):
                if os.path.exists(port_file) or server.poll() is not None:
                    break
                time.sleep(0.02)
            env = dict(os.environ, VT_SSH1_PORT=open(port_file).read(),
                       VT_SSH1_HOSTKEY=open(fp_file).read(),
                       VT_SSH1_PWFILE="Z:" + pwfile.replace("/", "\\"),
                       VT_SSH1_RECORD="Z:" + record.replace("/", "\\"))
            return subprocess.run(sys.argv[1:], env=env).returncode
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
