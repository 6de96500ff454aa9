"""Live checks of X11 and agent forwarding (ssh_run) against the installed sshd: remote X
clients reach a private Xvfb listening on TCP through the fake authorisations, hostile X clients
get the proxy's failure texts, and the remote ssh-add lists the local ssh-agent's keys.
Usage: x11_agent_live_test.py SSH_RUN"""
import json
import os
import random
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test  # noqa: E402
import session_live_test as session_live  # noqa: E402
from live_test import check, events, need  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = ["X11Forwarding yes", "X11UseLocalhost yes", "XAuthLocation /usr/bin/xauth",
          "AllowAgentForwarding yes"]


class Xvfb:
    """Xvfb on a free display number, TCP only, with a random MIT-MAGIC-COOKIE-1 in its own
    authority file (also the client's X11AuthFile)."""

    def __enter__(self):
        need("Xvfb")
        need("xauth")
        self.dir = tempfile.mkdtemp(prefix="vtxvfb-")
        self.auth = os.path.join(self.dir, "auth")
        for _ in range(20):
            self.number = random.randint(120, 199)
            try:
                with socket.socket() as s:
                    s.bind(("127.0.0.1", 6000 + self.number))
            except OSError:
                continue
            if not os.path.exists(f"/tmp/.X{self.number}-lock"):
                break
        cookie = secrets.token_hex(16)
        subprocess.run(["xauth", "-q", "-f", self.auth, "add", f":{self.number}",
                        "MIT-MAGIC-COOKIE-1", cookie], check=True)
        subprocess.run(["xauth", "-q", "-f", self.auth, "add", f"127.0.0.1:{self.number}",
                        "MIT-MAGIC-COOKIE-1", cookie], check=True)
        self.proc = subprocess.Popen(["Xvfb", f":{self.number}", "-listen", "tcp", "-nolisten",
                                      "unix", "-auth", self.auth],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 6000 + self.number), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        return self

    def opts(self, authtype):
        return [f"X11Display=127.0.0.1:{self.number}", f"X11AuthFile={self.auth}",
                f"X11AuthType={authtype}", "NoPTY=1"]

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def x11_session(authtype, command, timeout=20):
    need("xdpyinfo")
    with Xvfb() as x:
        return session_live.session(lines=SERVER, opts=x.opts(authtype) + [f"RemoteCommand={command}"],
                                    args=["-X"], timeout=timeout)


def case_xdpyinfo_reaches_the_local_display():
    for authtype, name in [(1, "MIT-MAGIC-COOKIE-1"), (2, "XDM-AUTHORIZATION-1")]:
        code, out, err = x11_session(authtype, "xauth list $DISPLAY; xdpyinfo | head -3")
        text = out.decode(errors="replace")
        check(code == 0, f"type {authtype}: exit code {code}: {text} {err[-1500:]}")
        check(f"  {name}  " in text, f"type {authtype}: the server's fake authorisation: {text}")
        check("vendor string:" in text, f"type {authtype}: xdpyinfo: {text}")
        ev = events(err)
        for want in ["X11 forwarding enabled", "Opened X11 forward channel",
                     "Forwarded X11 connection terminated"]:
            check(any(e.startswith(want) for e in ev), f"type {authtype}: no event {want!r}: {ev}")


def failure(text):
    """An X11 set-up failure in little-endian order for protocol 11.0."""
    padded = text.encode() + bytes(-len(text) % 4)
    return (bytes([0, len(text)]) + (11).to_bytes(2, "little") + (0).to_bytes(2, "little") +
            (len(padded) // 4).to_bytes(2, "little") + padded).hex()


def case_hostile_x_clients_get_the_proxy_texts():
    need("python3")
    script = os.path.join(HERE, "x11_client.py")
    code, out, err = x11_session(2, f"python3 {script}", timeout=30)
    check(code == 0, f"exit code {code}: {out!r} {err[-1500:]}")
    got = {}
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            got[r["case"]] = r["reply"]
    proxy = "Vantu Larimon X11 proxy: "
    want = {
        "none": failure(proxy + "No authorisation provided\n"),
        "wrong": failure(proxy + "Authorisation not recognised\n"),
        "pieces": failure(proxy + "Authorisation not recognised\n"),
        "late": failure(proxy + "XDM-AUTHORIZATION-1 time stamp was too far out\n"),
        "early": failure(proxy + "XDM-AUTHORIZATION-1 time stamp was too far out\n"),
        "replay": failure(proxy + "XDM-AUTHORIZATION-1 data replayed\n"),
    }
    for name, reply in want.items():
        check(got.get(name) == reply, f"{name}: {got.get(name)} want {reply}")
    # The good one reached Xvfb, whose reply starts with success (1).
    check(got.get("good", "")[:2] == "01", f"good: {got.get('good')}")


def case_agent_keys_listed_remotely():
    for tool in ["ssh-agent", "ssh-add", "ssh-keygen"]:
        need(tool)
    d = tempfile.mkdtemp(prefix="vtagentf-")
    sock = os.path.join(d, "agent.sock")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    old = os.environ.get("SSH_AUTH_SOCK")
    try:
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.02)
        keys = []
        for t in ["ed25519", "rsa"]:
            path = os.path.join(d, t)
            subprocess.run(["ssh-keygen", "-q", "-t", t, "-N", "", "-C", f"{t}-key", "-f", path],
                           check=True)
            subprocess.run(["ssh-add", path], env=dict(os.environ, SSH_AUTH_SOCK=sock),
                           capture_output=True, check=True)
            with open(path + ".pub") as f:
                keys.append(f.read().split()[1])
        os.environ["SSH_AUTH_SOCK"] = sock
        oversized = ("import os, socket; s = socket.socket(socket.AF_UNIX); "
                     "s.connect(os.environ['SSH_AUTH_SOCK']); "
                     "s.sendall((262141).to_bytes(4, 'big') + bytes(100)); "
                     "s.sendall(bytes([0, 0, 0, 1, 11])); s.settimeout(5); "
                     "print('oversized', b''.join(iter(lambda: s.recv(4096), b'')).hex())")
        # Joined to the agent's socket as a stream, and (with no stream to be had) message by
        # message; there a request announcing 262141 bytes gets the failure message and EOF,
        # and a request after it is not answered.
        for mode in ["stream", "messages"]:
            command = "ssh-add -L"
            if mode == "messages":
                os.environ["VT_AGENT_MESSAGES"] = "1"
                command += f'; python3 -c "{oversized}"'
            try:
                code, out, err = session_live.session(
                    lines=SERVER, opts=["NoPTY=1", f"RemoteCommand={command}"], args=["-A"])
            finally:
                os.environ.pop("VT_AGENT_MESSAGES", None)
            text = out.decode(errors="replace")
            check(code == 0, f"{mode}: exit code {code}: {text} {err[-1500:]}")
            for k in keys:
                check(k in text, f"{mode}: key {k[:20]}... not listed: {text}")
            ev = events(err)
            check("Agent forwarding enabled" in ev, f"{mode}: {ev}")
            if mode == "messages":
                check("oversized 0000000105\n" in text, f"oversized request: {text}")
                check("Agent-forwarding connection closed" in ev, f"{ev}")
            else:
                check("Agent-forwarding connection closed" not in ev, f"{ev}")
    finally:
        if old is None:
            os.environ.pop("SSH_AUTH_SOCK", None)
        else:
            os.environ["SSH_AUTH_SOCK"] = old
        agent.terminate()
        agent.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    try:
        rc = live_test.main(globals())
    finally:
        if session_live.Login.user is not None:
            session_live.Login.user.remove()
    sys.exit(rc)
