#!/usr/bin/env python3
"""Runs a command with private sshds on loopback for a throwaway user of this run, naming them
by environment variables: VT_SSHD_USER, VT_SSHD_PORT (password and public keys), VT_SSHD_PWFILE
(the password file as Wine sees it), VT_SSHD_HOSTKEY (the Ed25519 host key's SHA-256 fingerprint,
the same for both); VT_SSHD_PAM_PORT (PAM keyboard-interactive only) and VT_PLUGIN_SCRIPT (an
authentication plug-in script that answers PAM's prompt with the password, then the empty round
PAM sends last). With ssh-agent and socat: Debian's ssh-agent holding an Ed25519 and an RSA key
(comments ed-key and rsa-key) that the first sshd accepts, reachable over loopback TCP on
VT_AGENT_RELAY. The first sshd also takes the test key VT_SSHD_KEY (its key file as Wine sees
it), and VT_ECHO_PORT is a socat echo server. With Xvfb and xauth there, also a private X display on TCP for X11 forwarding:
VT_X11_DISPLAY and VT_X11_AUTHFILE (its authority file as Wine sees it). With Xvfb and xdotool
installed the command runs on a private X display, and VT_XDO_DIR names a folder (as Wine sees it)
where the command leaves typing requests: a file NAME.type holding a window title, a line break
and the text, which is typed into that window with xdotool and then removed. VT_HOST_DIR names a
folder (as Wine sees it) for questions about the host, answered in NAME.answer: NAME.established
holding a port (the host's ESTAB connections to it, one a line, from `ss -tnp`), NAME.listening
holding a port ("yes" or "no" from `ss -ltn`), NAME.hostile holding the port of a sharing pipe's
TCP relay (the raw hostile downstreams played through it: "ok" or the faults).
Usage: with_sshd.py COMMAND ARGS..."""
import contextlib
import os
import random
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "ssh", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "..", "common"))
import share_hostile  # noqa: E402
import sshd  # noqa: E402
import xvfb  # noqa: E402
from missing import missing  # noqa: E402

KEYS = os.path.abspath(os.path.join(here, "..", "..", "data", "ssh", "keys", "private"))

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
    keys = []
    for kind, comment in (("ed25519", "ed-key"), ("rsa", "rsa-key")):
        key = os.path.join(work, "agent_" + kind)
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", comment, "-f", key],
                       check=True)
        keys.append(key)
    wait_for(lambda: os.path.exists(sock))
    subprocess.run(["ssh-add", "-q", *keys], env=dict(os.environ, SSH_AUTH_SOCK=sock),
                   check=True, capture_output=True)
    with open(os.path.join(work, "authorized_keys"), "w") as f:
        for key in keys:
            f.write(open(key + ".pub").read())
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


def host_answer(kind, port):
    if kind == "established":
        out = subprocess.run(["ss", "-tnpH", "state", "established", f"dport = :{port}"],
                             capture_output=True, text=True).stdout
        return "".join(l + "\n" for l in out.splitlines() if l.strip())
    if kind == "listening":
        out = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True,
                             text=True).stdout
        return "yes" if out.strip() else "no"
    if kind == "hostile":
        def connect():
            return socket.create_connection(("127.0.0.1", int(port)), 10)
        # The relay may still be starting; a probe connection would be a downstream of its own.
        wait_for(lambda: host_answer("listening", port) == "yes", 15)
        faults = share_hostile.play(connect)
        return "ok" if not faults else "\n".join(faults)
    return f"unknown question {kind}"


def host_questions(folder, stop):
    """Answers each question left in the folder, then removes it."""
    while not stop.is_set():
        for name in os.listdir(folder):
            stem, _, kind = name.rpartition(".")
            if kind not in ("established", "listening", "hostile"):
                continue
            path = os.path.join(folder, name)
            with open(path) as f:
                port = f.read().strip()
            try:
                answer = host_answer(kind, port)
            except Exception as e:  # noqa: BLE001 - reported to the asking test
                answer = f"{kind} failed: {e!r}"
            tmp = os.path.join(folder, stem + ".tmp")
            with open(tmp, "w") as f:
                f.write(answer)
            os.unlink(path)
            os.rename(tmp, os.path.join(folder, stem + ".answer"))
        stop.wait(0.1)


def main():
    if not os.path.exists(sshd.SSHD):
        return missing("win_ssh_window_tests", "sshd is not installed")
    work = tempfile.mkdtemp(prefix="vt-win-sshd-")
    os.chmod(work, 0o755)
    if os.geteuid() != 0:
        return missing("win_ssh_window_tests", "the test user can only be made as root")
    user = RunUser(work)
    pids = []
    typing_x = None
    stop = threading.Event()
    have_x = all(shutil.which(t) for t in ("Xvfb", "xauth"))
    try:
        env = dict(os.environ, VT_SSHD_USER=user.name,
                   VT_SSHD_PWFILE=wine_path(user.password_file))
        relay = start_agent(work, pids)
        if relay:
            env["VT_AGENT_RELAY"] = str(relay)
        with open(os.path.join(work, "authorized_keys"), "a") as f:
            f.write(open(os.path.join(KEYS, "src_ed25519.pub")).read())
        os.chmod(os.path.join(work, "authorized_keys"), 0o644)
        env["VT_SSHD_KEY"] = wine_path(os.path.join(KEYS, "ed25519.v3none.vkf"))
        echo_port = sshd.free_port()
        echo = subprocess.Popen(["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,reuseaddr,fork",
                                 "EXEC:cat"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pids.append(echo)
        if sshd.wait_for_port(echo_port, echo):
            env["VT_ECHO_PORT"] = str(echo_port)
        script = os.path.join(work, "login.script")
        with open(script, "w") as f:
            f.write(PLUGIN_SCRIPT.format(password=user.password))
        env["VT_PLUGIN_SCRIPT"] = wine_path(script)
        s = sshd.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                       f"AuthorizedKeysFile {work}/authorized_keys", "X11Forwarding yes",
                       "XAuthLocation /usr/bin/xauth"], key_types=("ed25519",))
        # The same host key, so one fingerprint answers both.
        pam = sshd.Sshd(["PasswordAuthentication no", "KbdInteractiveAuthentication yes",
                         "PubkeyAuthentication no", f"HostKey {s.keys[0]}"], key_types=(),
                        use_pam=True)
        with s, pam, (xvfb.Xvfb() if have_x else contextlib.nullcontext()) as x:
            fp = subprocess.run(["ssh-keygen", "-lf", s.keys[0] + ".pub"], capture_output=True,
                                text=True, check=True).stdout.split()[1]
            env.update(VT_SSHD_PORT=str(s.port), VT_SSHD_HOSTKEY=fp,
                       VT_SSHD_PAM_PORT=str(pam.port))
            if x:
                env.update(VT_X11_DISPLAY=f"127.0.0.1:{x.number}",
                           VT_X11_AUTHFILE=wine_path(x.auth))
            if shutil.which("ss"):
                folder = os.path.join(work, "host")
                os.makedirs(folder)
                env["VT_HOST_DIR"] = wine_path(folder)
                threading.Thread(target=host_questions, args=(folder, stop), daemon=True).start()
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
        for p in pids:
            p.terminate()
            p.wait()
        user.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
