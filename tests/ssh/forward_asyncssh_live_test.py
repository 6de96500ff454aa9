"""Live checks of the client's channel opens, forwarding replies, exit reports and receive
window against asyncssh servers that play one case each (tests/ssh/peers/asyncssh_server.py
--scenario): the client's log and the answer the server saw.
Usage: forward_asyncssh_live_test.py SSH_RUN"""
import contextlib
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test  # noqa: E402
from live_test import Skip, check, sshd_fixture  # noqa: E402
from forward_live_test import SSH_RUN as SSH_RUN_PATH, Client  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, with its asyncssh
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "asyncssh_server.py")


class Scenario:
    def __init__(self, name):
        if subprocess.run([PYTHON, "-c", "import asyncssh"], capture_output=True).returncode:
            raise Skip("python3-asyncssh is not installed")
        self.proc = subprocess.Popen([PYTHON, SERVER, "--scenario", name],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())

    def results(self, n):
        return [self.proc.stdout.readline().strip() for _ in range(n)]

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Anyone(Client):
    """ssh_run logged in to a server that lets anyone in."""

    def __init__(self, port, args):
        self._start(port, args, 20)
        self.wait_event("Access granted")

    def login_args(self):
        return ["--user", "anyone"]


@contextlib.contextmanager
def client_of(name, args=()):
    """The scenario's server and ssh_run logged in to it, both ended afterwards."""
    s = Scenario(name)
    try:
        c = Anyone(s.port, list(args))
        try:
            yield s, c
        finally:
            c.kill()
    finally:
        s.close()


def play(name, args=(), results=0, events=()):
    """Runs the client against the scenario until the events, in order; returns the server's
    results and the client's events."""
    with client_of(name, args) as (s, c):
        for e in events:
            c.wait_event(e)
        got = s.results(results)
        code, err = c.finish()
        check(code == 0, f"{name}: exit {code}: {err[-2000:]}")
        return got, c.events()


def case_server_opens_refused():
    # (scenario, what the server's open gets, what the client logs)
    rows = [
        ("unsolicited", "refused 1 Remote port is not recognised",
         ["Received remote port 127.0.0.1:9 open request from 127.0.0.1:4000",
          "Rejected channel open: Remote port is not recognised"]),
        ("x11", "refused 1 X11 forwarding is not enabled",
         ["Received X11 connect request from 127.0.0.1:4001",
          "Rejected channel open: X11 forwarding is not enabled"]),
        ("streamlocal", "refused 3 Unsupported channel type requested",
         ["Rejected channel open: Unsupported channel type requested"]),
    ]
    for name, answer, logged in rows:
        got, events = play(name, results=1, events=[logged[-1]])
        check(got == [f"result: {answer}"], f"{name}: {got}")
        for e in logged:
            check(e in events, f"{name}: no {e!r}: {events}")
        check("Opened X11 forward channel" not in events, f"{name}: {events}")


def case_numeric_exit_signal():
    with client_of("exit-numeric") as (_, c):
        c.wait_event("Session exited on signal 9 (killed)")
        code, err = c.finish()
        check(code == 137, f"exit {code}: {err[-2000:]}")


def case_data_beyond_the_window():
    # Over-window data is charged and delivered; the session ends normally.
    s = Scenario("over-window")
    try:
        r = subprocess.run([SSH_RUN_PATH, "--host", "127.0.0.1", "--port", str(s.port), "--user",
                            "anyone", "--hostkey", "once", "--timeout", "15", "--stdin", "yes",
                            "-o", "NoPTY=1", "-o", "RemoteCommand=x"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        err = r.stderr.decode(errors="replace")
        check("Sanitizer" not in err and "runtime error" not in err, err[-3000:])
        sent = s.results(1)[0]
        check(r.returncode == 0 and sent == f"result: sent {len(r.stdout)}",
              f"exit {r.returncode}, {len(r.stdout)} bytes, server {sent!r}: {err[-1500:]}")
        check("Session sent command exit status 0" in err, err[-1500:])
    finally:
        s.close()


def case_open_failure_unknown_reason():
    lport = sshd_fixture.free_port()
    with client_of("refuse7", ["-L", f"{lport}:127.0.0.1:9"]) as (_, c):
        c.wait_event(f"Local port {lport} forwarding to 127.0.0.1:9")
        with socket.create_connection(("127.0.0.1", lport), timeout=10) as sock:
            sock.settimeout(10)
            check(sock.recv(1) == b"", "the refused forwarding was not closed")
        c.wait_event("Forwarded connection refused by remote: unknown reason code 0x7 "
                     "[no route today]")
        code, err = c.finish()
        check(code == 0, f"exit {code}: {err[-2000:]}")


def case_delayed_forward_reply_and_echoed_address():
    rport = sshd_fixture.free_port()
    start = time.monotonic()
    got, events = play("delayed-forward", ["-R", f"{rport}:127.0.0.1:9"], results=2,
                       events=[f"Remote port forwarding from {rport} enabled"])
    check(time.monotonic() - start >= 2, "the reply was not awaited")
    # The open for the asked-for address is accepted and reaches the destination (nobody
    # listens on 9); the other address matches no forwarding.
    check(got == ["result: accepted", "result: refused 1 Remote port is not recognised"],
          f"{got}")
    check(f"Received remote port localhost:{rport} open request from 127.0.0.1:4000" in events,
          f"{events}")
    check(f"Received remote port 192.0.2.1:{rport} open request from 127.0.0.1:4000" in events,
          f"{events}")
    check("Started a shell/command" in events, f"{events}")


if __name__ == "__main__":
    sys.exit(live_test.main(globals()))
