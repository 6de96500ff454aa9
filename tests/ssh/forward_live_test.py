"""Live checks of port forwarding (ssh_run -L, -R, -D) against the installed sshd and dropbear,
logging in with a password as vtsshuser: a socat echo server behind -L and -R, the remote
listener gone after a reconfiguration cancels it, and curl and socat as SOCKS clients of -D
in front of a python http.server.
Usage: forward_live_test.py SSH_RUN"""
import contextlib
import functools
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test  # noqa: E402
from live_test import Skip, check, need, sshd_fixture  # noqa: E402
from session_live_test import Login  # noqa: E402

SSH_RUN = sys.argv[1]
PAGE = b"forwarded page " * 1000


@contextlib.contextmanager
def echo_server():
    need("socat")
    port = sshd_fixture.free_port()
    proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                             "EXEC:cat"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(sshd_fixture.wait_for_port(port, proc), "socat echo server did not start")
        yield port
    finally:
        proc.terminate()
        proc.wait()


@contextlib.contextmanager
def http_server():
    d = tempfile.mkdtemp(prefix="vtfwd-http-")
    with open(os.path.join(d, "page"), "wb") as f:
        f.write(PAGE)
    handler = functools.partial(QuietHandler, directory=d)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(d, ignore_errors=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Client:
    """ssh_run in the background: its event lines read as they come; the session is a remote
    `cat` that ends when standard input is closed."""

    def __init__(self, port, args, until_exit=30):
        # Other runs on the machine may set the test user's password in between: log in again.
        for attempt in range(3):
            self._start(port, args, until_exit)
            ev = self.wait_event_of(["Access granted", "Password authentication failed"])
            if "Access granted" in ev or attempt == 2:
                return
            self.kill()

    def login_args(self):
        return ["--user", "vtsshuser", "--password-file", Login.get().password_file]

    def _start(self, port, args, until_exit):
        cmd = [SSH_RUN, "--host", "127.0.0.1", "--port", str(port)] + self.login_args() + [
               "--hostkey", "once",
               "--timeout", str(until_exit), "--stdin", "yes", "-o", "NoPTY=1",
               "-o", "RemoteCommand=cat >/dev/null"] + list(args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def events(self):
        with self.cond:
            return [l[len("event: "):] for l in self.lines if l.startswith("event: ")]

    def wait_event(self, text, seconds=10):
        return self.wait_event_of([text], seconds)

    def wait_event_of(self, texts, seconds=10):
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for l in self.lines:
                    if l.startswith("event: ") and any(t in l for t in texts):
                        return l[len("event: "):]
                text = " or ".join(texts)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no event {text!r}: {self.lines[-30:]}")
                self.cond.wait(left)

    def finish(self):
        """Ends the session: its exit code, and the whole standard error."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        err = "\n".join(self.lines)
        check("ERROR: AddressSanitizer" not in err and "runtime error" not in err and
              "LeakSanitizer" not in err, "sanitizer report: " + err[-3000:])
        return code, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def echo_through(port, data=b"hello through the tunnel\n" * 2000):
    """Sends data while reading the echo, so that both directions fill their windows."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        def send():
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        got = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        sender.join(timeout=20)
    check(bytes(got) == data, f"echo through {port}: {len(got)} of {len(data)} bytes")


def listening(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    return any(line.split()[3].endswith(f":{port}") for line in out.splitlines() if line.split())


def wait_not_listening(port, seconds=5):
    deadline = time.monotonic() + seconds
    while listening(port):
        check(time.monotonic() < deadline, f"port {port} still listening: ss -ltn")
        time.sleep(0.05)


def forward_args(echo, lport, rport, dport=None):
    args = ["-L", f"{lport}:127.0.0.1:{echo}", "-R", f"{rport}:127.0.0.1:{echo}"]
    if dport:
        args += ["-D", str(dport)]
    # Once the server opened a forwarded connection, the remote forwarding is dropped.
    kept = f"L{lport}=127.0.0.1:{echo}" + (f",D{dport}=" if dport else "")
    return args + ["--reconfig-after", f"Forwarded port opened successfully=PortForwardings={kept}"]


def local_remote_and_cancel(c, echo, lport, rport, drops_listener=True):
    c.wait_event(f"Local port {lport} forwarding to 127.0.0.1:{echo}")
    c.wait_event(f"Remote port forwarding from {rport} enabled")
    echo_through(lport)
    check(listening(rport), f"the server does not listen on {rport}")
    with socket.create_connection(("127.0.0.1", rport), timeout=10) as s:
        c.wait_event(f"Cancelling remote port forwarding from {rport} to 127.0.0.1:{echo}")
        # A connection made before the cancel goes on.
        s.sendall(b"still here")
        s.shutdown(socket.SHUT_WR)
        got = b""
        while len(got) < 10:
            chunk = s.recv(100)
            if not chunk:
                break
            got += chunk
        check(got == b"still here", f"through the cancelled forwarding: {got!r}")
    if drops_listener:
        wait_not_listening(rport)
    else:
        # This server keeps listening after the cancel: what it still opens is refused.
        with socket.create_connection(("127.0.0.1", rport), timeout=10) as s:
            c.wait_event("Rejected channel open: Remote port is not recognised")
    echo_through(lport)
    ev = c.events()
    check(not any(e.startswith("Cancelling local") for e in ev), f"{ev}")


def case_sshd_local_remote_dynamic():
    need(sshd_fixture.SSHD)
    need("curl")
    with echo_server() as echo, http_server() as web, \
            sshd_fixture.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                               "AllowTcpForwarding yes"]) as s:
        lport, rport, dport = (sshd_fixture.free_port() for _ in range(3))
        c = Client(s.port, forward_args(echo, lport, rport, dport))
        try:
            c.wait_event(f"Local port {dport} SOCKS dynamic forwarding")
            c.wait_event(f"Local port {lport} forwarding to 127.0.0.1:{echo}")
            echo_through(lport, os.urandom(16 << 20))
            url = f"http://127.0.0.1:{web}/page"
            named = f"http://localhost:{web}/page"
            for mode, target in [("--socks4", url), ("--socks4a", named), ("--socks5", url),
                                 ("--socks5-hostname", named)]:
                r = subprocess.run(["curl", "-sS", "--max-time", "10", mode,
                                    f"127.0.0.1:{dport}", target], capture_output=True)
                check(r.returncode == 0 and r.stdout == PAGE,
                      f"curl {mode}: {r.returncode} {len(r.stdout)} {r.stderr[-300:]!r}")
            for kind, host in [("SOCKS4", "127.0.0.1"), ("SOCKS4A", "localhost")]:
                r = subprocess.run(["socat", "-t", "5", "-",
                                    f"{kind}:127.0.0.1:{host}:{echo},socksport={dport}"],
                                   input=b"socks echo\n", capture_output=True, timeout=20)
                check(r.stdout == b"socks echo\n", f"socat {kind}: {r.stdout!r} {r.stderr[-300:]!r}")
            local_remote_and_cancel(c, echo, lport, rport)
            code, err = c.finish()
        finally:
            c.kill()
    check(code == 0, f"exit code {code}: {err[-1500:]}")


def case_sshd_remote_removed_before_the_reply():
    need(sshd_fixture.SSHD)
    with echo_server() as echo, \
            sshd_fixture.Sshd(["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                               "AllowTcpForwarding yes"]) as s:
        rport = sshd_fixture.free_port()
        c = Client(s.port, ["-R", f"{rport}:127.0.0.1:{echo}", "--reconfig-after",
                            "Requesting remote port=PortForwardings="])
        try:
            c.wait_event(f"Cancelling remote port forwarding from {rport}")
            c.wait_event("Started a shell/command")
            wait_not_listening(rport)
            ev = c.events()
            check(not any("enabled" in e or "refused" in e for e in ev), f"{ev}")
            code, err = c.finish()
        finally:
            c.kill()
    check(code == 0, f"exit code {code}: {err[-1500:]}")


def case_dropbear_local_and_remote():
    need("dropbear")
    need("dropbearkey")
    d = tempfile.mkdtemp(prefix="vtfwd-dropbear-")
    key = os.path.join(d, "host_ed25519")
    subprocess.run(["dropbearkey", "-t", "ed25519", "-f", key], capture_output=True, check=True)
    port = sshd_fixture.free_port()
    Login.get()
    log = open(os.path.join(d, "dropbear.log"), "w")
    proc = subprocess.Popen(["dropbear", "-F", "-E", "-p", f"127.0.0.1:{port}", "-r", key],
                            stdout=log, stderr=log)
    try:
        check(sshd_fixture.wait_for_port(port, proc), "dropbear did not start")
        with echo_server() as echo:
            lport, rport = sshd_fixture.free_port(), sshd_fixture.free_port()
            c = Client(port, forward_args(echo, lport, rport))
            try:
                local_remote_and_cancel(c, echo, lport, rport, drops_listener=False)
                code, err = c.finish()
            finally:
                c.kill()
        check(code == 0, f"exit code {code}: {err[-1500:]}")
    finally:
        proc.terminate()
        proc.wait()
        log.close()
        if os.environ.get("VT_KEEP"):
            print(open(os.path.join(d, "dropbear.log")).read()[-3000:])
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    try:
        rc = live_test.main(globals())
    finally:
        if Login.user is not None:
            Login.user.remove()
    sys.exit(rc)
