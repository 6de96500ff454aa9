#!/usr/bin/env python3
"""Runs a command with private sshds on loopback for a throwaway user of this run (other test
programs change the shared test user's password while they run), naming them by environment
variables: VT_SSHD_USER, VT_SSHD_PORT (password and public keys), VT_SSHD_PWFILE (the password file as Wine
sees it), VT_SSHD_HOSTKEY (the Ed25519 host key's SHA-256 fingerprint, the same for both);
VT_SSHD_PAM_PORT (PAM keyboard-interactive only) and VT_PLUGIN_SCRIPT (an authentication plug-in
script that answers PAM's prompt with the password, then the empty round PAM sends last). With ssh-agent and socat: Debian's
ssh-agent holding a new Ed25519 key that the first sshd accepts, reachable over loopback TCP on
VT_AGENT_RELAY.
Usage: with_sshd.py COMMAND ARGS..."""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "ssh", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "..", "common"))
import sshd  # noqa: E402
from missing import missing  # noqa: E402

PLUGIN_SCRIPT = """expect PLUGIN_INIT u32:2 str:* u32:* str:*
send PLUGIN_INIT_RESPONSE u32:2 str:
expect PLUGIN_PROTOCOL str:keyboard-interactive
send PLUGIN_PROTOCOL_ACCEPT
expect PLUGIN_KI_SERVER_REQUEST str: str: str: u32:1 str:Password:\\s bool:0
send PLUGIN_KI_SERVER_RESPONSE u32:1 str:{password}
expect PLUGIN_KI_SERVER_REQUEST str: str: str: u32:0
send PLUGIN_KI_SERVER_RESPONSE u32:0
expect PLUGIN_AUTH_SUCCESS
"""


class RunUser:
    """A user of this run with a random password in a file, removed afterwards (root only)."""

    def __init__(self, work):
        self.name = "vtw" + secrets.token_hex(4)
        self.password = secrets.token_hex(12)
        subprocess.run(["useradd", "-m", self.name], check=True)
        subprocess.run(["chpasswd"], input=f"{self.name}:{self.password}\n", text=True,
                       check=True)
        self.password_file = os.path.join(work, "password")
        with open(self.password_file, "w") as f:
            f.write(self.password)

    def remove(self):
        subprocess.run(["userdel", "-r", self.name], capture_output=True)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def wait_for(test, seconds=5):
    deadline = time.monotonic() + seconds
    while not test() and time.monotonic() < deadline:
        time.sleep(0.05)


def start_agent(work, pids):
    """ssh-agent with a new key and socat in front of it; the relay port, or None."""
    if not (shutil.which("ssh-agent") and shutil.which("ssh-add") and shutil.which("socat")):
        return None
    sock = os.path.join(work, "agent.sock")
    pids.append(subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL))
    key = os.path.join(work, "agent_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "agent key", "-f", key],
                   check=True)
    wait_for(lambda: os.path.exists(sock))
    subprocess.run(["ssh-add", "-q", key], env=dict(os.environ, SSH_AUTH_SOCK=sock), check=True,
                   capture_output=True)
    shutil.copy(key + ".pub", os.path.join(work, "authorized_keys"))
    os.chmod(os.path.join(work, "authorized_keys"), 0o644)
    port = sshd.free_port()
    pids.append(subprocess.Popen(["socat", f"TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                  f"UNIX-CONNECT:{sock}"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False
    wait_for(listening)
    return port


def main():
    if not os.path.exists(sshd.SSHD):
        return missing("win_ssh_window_tests", "sshd is not installed")
    work = tempfile.mkdtemp(prefix="vt-win-sshd-")
    os.chmod(work, 0o755)
    if os.geteuid() != 0:
        return missing("win_ssh_window_tests", "the test user can only be made as root")
    user = RunUser(work)
    pids = []
    try:
        env = dict(os.environ, VT_SSHD_USER=user.name,
                   VT_SSHD_PWFILE=wine_path(user.password_file))
        relay = start_agent(work, pids)
        if relay:
            env["VT_AGENT_RELAY"] = str(relay)
        script = os.path.join(work, "login.script")
        with open(script, "w") as f:
            f.write(PLUGIN_SCRIPT.format(password=user.password))
        env["VT_PLUGIN_SCRIPT"] = wine_path(script)
        s = sshd.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                       f"AuthorizedKeysFile {work}/authorized_keys"], key_types=("ed25519",))
        # The same host key, so one fingerprint answers both.
        pam = sshd.Sshd(["PasswordAuthentication no", "KbdInteractiveAuthentication yes",
                         "PubkeyAuthentication no", f"HostKey {s.keys[0]}"], key_types=(),
                        use_pam=True)
        with s, pam:
            fp = subprocess.run(["ssh-keygen", "-lf", s.keys[0] + ".pub"], capture_output=True,
                                text=True, check=True).stdout.split()[1]
            env.update(VT_SSHD_PORT=str(s.port), VT_SSHD_HOSTKEY=fp,
                       VT_SSHD_PAM_PORT=str(pam.port))
            return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        for p in pids:
            p.terminate()
            p.wait()
        user.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
