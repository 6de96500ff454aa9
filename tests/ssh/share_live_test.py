"""Live checks of connection sharing: two ssh_run processes to one sshd, the first holding the
connection and the second joining it through the sharing pipe; raw downstreams on the pipe that
break the rules. Logs in with a password as vtsshuser.
Usage: share_live_test.py SSH_RUN"""
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import live_test  # noqa: E402
import share_hostile  # noqa: E402
from live_test import Skip, check, events, need, sshd_fixture  # noqa: E402

SSH_RUN = sys.argv[1]
BASE = ["PasswordAuthentication yes", "KbdInteractiveAuthentication no"]


class Login:
    user = None

    @classmethod
    def get(cls):
        if cls.user is None:
            cls.dir = tempfile.mkdtemp(prefix="vtshare-")
            cls.user = sshd_fixture.TestUser(cls.dir)
        if cls.user.password is None:
            raise Skip("the test user can only be made as root")
        return cls.user


def sanitizer_clean(err, who):
    check("ERROR: AddressSanitizer" not in err and "runtime error" not in err,
          f"{who}: sanitizer report: {err[-2000:]}")


def start(port, user, pipes, command, extra=(), timeout=30):
    cmd = [SSH_RUN, "--host", "127.0.0.1", "--port", str(port), "--user", "vtsshuser",
           "--password-file", user.password_file, "--hostkey", "once", "--share", "yes",
           "--timeout", str(timeout), "-o", "NoPTY=1", "-o", f"RemoteCommand={command}"]
    cmd += list(extra)
    env = dict(os.environ, VT_PIPE_DIR=pipes)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def wait_for_event(proc, text, limit=20):
    """Reads the process's standard error until an event containing text; all read so far."""
    seen = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r, _, _ = select.select([proc.stderr], [], [], 0.2)
        if r:
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
            if text.encode() in seen:
                return seen.decode(errors="replace")
    raise AssertionError(f"no event {text!r}: {seen.decode(errors='replace')[-1500:]}")


def established_to(port):
    out = subprocess.run(["ss", "-tnH", "state", "established", f"dport = :{port}"],
                         capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.strip()]


def pipe_path(pipes):
    names = [n for n in os.listdir(pipes) if n.startswith("vantu-connshare.")]
    check(len(names) == 1, f"pipes: {names}")
    return os.path.join(pipes, names[0])


def upstream(s, pipes, user):
    """An upstream that stays up for a while: the process and its event log so far."""
    up = start(s.port, user, pipes, "sleep 8; echo upstream-done")
    err = wait_for_event(up, "Started a shell/command")
    check("Sharing this connection at" in err, f"not offered: {err[-1500:]}")
    return up, err


def finish(proc, err_so_far):
    out, err = proc.communicate(timeout=40)
    err = err_so_far + err.decode(errors="replace")
    sanitizer_clean(err, "ssh_run")
    return proc.returncode, out, err


def case_two_processes_share_one_connection():
    need(sshd_fixture.SSHD)
    need("ss")
    with sshd_fixture.Sshd(BASE) as s, tempfile.TemporaryDirectory(prefix="vtpipes-") as pipes:
        user = Login.get()
        up, up_err = upstream(s, pipes, user)
        down = start(s.port, user, pipes, "seq 1 20000 | tail -1; echo downstream-done")
        down_code, down_out, down_err = finish(down, "")
        check(down_code == 0, f"downstream exit {down_code}: {down_err[-1500:]}")
        check(down_out == b"20000\ndownstream-done\n", f"downstream output {down_out!r}")
        ev = events(down_err)
        check(any(e.startswith("Using existing shared connection at") for e in ev),
              f"downstream did not join: {ev}")
        check(len(established_to(s.port)) == 1, f"connections: {established_to(s.port)}")
        code, out, err = finish(up, up_err)
        check(code == 0 and b"upstream-done" in out, f"upstream {code} {out!r}: {err[-1500:]}")
        ev = events(err)
        for want in ["Connection sharing downstream #1: connected",
                     "Connection sharing downstream #1: disconnected"]:
            check(want in ev, f"no upstream event {want!r}: {ev}")
        check(any(e.startswith("Connection sharing downstream #1: Downstream version string: "
                               "SSHCONNECTION@vantu.invalid-2.0-") for e in ev), f"{ev}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    return any(line.split()[3].endswith(f":{port}") for line in out.splitlines() if line.split())


def case_downstream_remote_forward_cancelled_when_it_leaves():
    need(sshd_fixture.SSHD)
    need("ss")
    with sshd_fixture.Sshd(BASE) as s, tempfile.TemporaryDirectory(prefix="vtpipes-") as pipes:
        user = Login.get()
        log = os.path.join(pipes, "upstream.log")
        up = start(s.port, user, pipes, "sleep 10; echo upstream-done", ["--packet-log", log])
        up_err = wait_for_event(up, "Started a shell/command")
        rport = free_port()
        down = start(s.port, user, pipes, "sleep 4; echo downstream-done",
                     ["-R", f"{rport}:127.0.0.1:{s.port}"])
        down_err = wait_for_event(down, f"Remote port forwarding from {rport} enabled")
        check(listening(rport), f"the server does not listen on {rport}")
        code, out, err = finish(down, down_err)
        check(code == 0 and out == b"downstream-done\n", f"downstream {code} {out!r}: {err[-1500:]}")
        deadline = time.monotonic() + 5
        while listening(rport):
            check(time.monotonic() < deadline, f"port {rport} still listening after the downstream left")
            time.sleep(0.05)
        code, out, err = finish(up, up_err)
        check(code == 0 and b"upstream-done" in out, f"upstream {code} {out!r}: {err[-1500:]}")
        with open(log, errors="replace") as f:
            text = f.read()
        check("cleanup after downstream went away" in text, "no cancel in the upstream's packet log")


def case_downstream_x11_reaches_its_display():
    need(sshd_fixture.SSHD)
    need("xdpyinfo")
    import x11_agent_live_test as x11_live
    from xvfb import Xvfb
    with sshd_fixture.Sshd(BASE + x11_live.SERVER) as s, Xvfb() as x, \
            tempfile.TemporaryDirectory(prefix="vtpipes-") as pipes:
        user = Login.get()
        up, up_err = upstream(s, pipes, user)
        extra = ["-X"]
        for o in x.opts(1):
            extra += ["-o", o]
        down = start(s.port, user, pipes, "xdpyinfo | head -3", extra)
        code, out, err = finish(down, "")
        text = out.decode(errors="replace")
        check(code == 0 and "vendor string:" in text, f"downstream {code} {text}: {err[-1500:]}")
        ev = events(err)
        check(any(e.startswith("Using existing shared connection at") for e in ev), f"{ev}")
        code, out, err = finish(up, up_err)
        check(code == 0 and b"upstream-done" in out, f"upstream {code} {out!r}: {err[-1500:]}")


def raw_downstream(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(path)
    return sock


def case_hostile_downstreams_end_alone():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd(BASE) as s, tempfile.TemporaryDirectory(prefix="vtpipes-") as pipes:
        user = Login.get()
        up, up_err = upstream(s, pipes, user)
        path = pipe_path(pipes)
        faults = share_hostile.play(lambda: raw_downstream(path))
        check(not faults, f"{faults}")
        code, out, err = finish(up, up_err)
        check(code == 0 and b"upstream-done" in out, f"upstream {code} {out!r}: {err[-1500:]}")
        socket_errors = [e for e in events(err) if "Socket error" in e]
        check(not socket_errors, f"{socket_errors}")


if __name__ == "__main__":
    try:
        rc = live_test.main(globals())
    finally:
        if Login.user is not None:
            Login.user.remove()
    sys.exit(rc)
