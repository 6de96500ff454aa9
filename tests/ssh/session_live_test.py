"""Live checks of the session channel (ssh_run) against the installed sshd, logging in with a
password as vtsshuser: commands and exit codes, signals, terminal modes, environment, subsystems
and the fallback command, refusals, keepalives, and bulk data both ways.
Usage: session_live_test.py SSH_RUN"""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test  # noqa: E402
from live_test import Skip, check, events, fatals, need, sshd_fixture  # noqa: E402

SSH_RUN = sys.argv[1]
BASE = ["PasswordAuthentication yes", "KbdInteractiveAuthentication no"]


class Login:
    """The test user, joined once for the run (fixtures running at the same time share its
    password)."""
    user = None

    @classmethod
    def get(cls):
        if cls.user is None:
            cls.dir = tempfile.mkdtemp(prefix="vtsession-")
            cls.user = sshd_fixture.TestUser(cls.dir)
        if cls.user.password is None:
            raise Skip("the test user can only be made as root")
        return cls.user


def run_as(port, user, password_file, opts=(), args=(), data=None, timeout=15):
    """ssh_run logging in with a password, DATA on its standard input when given: (exit code,
    standard output bytes, standard error text)."""
    cmd = [SSH_RUN, "--host", "127.0.0.1", "--port", str(port), "--user", user,
           "--password-file", password_file, "--hostkey", "once", "--timeout", str(timeout)]
    for o in opts:
        cmd += ["-o", o]
    cmd += list(args)
    if data is not None:
        cmd += ["--stdin", "yes"]
    r = subprocess.run(cmd, input=data, capture_output=True, timeout=timeout + 20)
    err = r.stderr.decode(errors="replace")
    check("ERROR: AddressSanitizer" not in err and "runtime error" not in err,
          "sanitizer report: " + err[-2000:])
    return r.returncode, r.stdout, err


def session(lines=(), opts=(), args=(), data=None, timeout=15):
    """ssh_run against a fresh sshd: (exit code, standard output bytes, standard error text)."""
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd(BASE + list(lines)) as s:
        user = Login.get()
        return run_as(s.port, "vtsshuser", user.password_file, opts, args, data, timeout)


def case_command_exit_status():
    code, out, err = session(opts=["RemoteCommand=echo hello; exit 3"])
    check(code == 3, f"exit code {code}: {err[-800:]}")
    check(out == b"hello\r\n", f"output {out!r}")
    ev = events(err)
    for want in ["Opening main session channel", "Opened main channel", "Allocated pty",
                 "Started a shell/command", "Session sent command exit status 3",
                 "Main session channel closed", "All channels closed"]:
        check(want in ev, f"no event {want!r}: {ev}")


def case_exec_without_pty():
    code, out, err = session(opts=["NoPTY=1", "RemoteCommand=exec echo hello"])
    check(code == 0 and out == b"hello\n", f"{code} {out!r} {err[-500:]}")
    check("Allocated pty" not in events(err), "a pty was asked for")


def case_exit_signals():
    cases = [
        ("kill -TERM $$", 128, 'Session exited on unrecognised signal "TERM"'),
        ("kill -KILL $$", 128, 'Session exited on unrecognised signal "KILL"'),
    ]
    for command, want_code, want_event in cases:
        code, _, err = session(opts=[f"RemoteCommand={command}"])
        check(code == want_code, f"{command}: exit code {code}")
        check(want_event in events(err), f"{command}: {events(err)}")


def case_sigint_special():
    code, _, err = session(opts=["RemoteCommand=sleep 100"],
                           args=["--special-after", "Started a shell/command=17"])
    ev = events(err)
    check("Sent signal SIGINT" in ev, f"{ev}")
    check('Session exited on unrecognised signal "INT"' in ev and code == 128,
          f"exit code {code}: {ev}")


def case_terminal_modes():
    code, out, err = session(opts=["TerminalModes=INTR=V^B,ERASE=V^H,IUTF8=Von,DISCARD=V",
                                   "TerminalSpeed=9600,4800", "RemoteCommand=stty -a"])
    text = out.decode(errors="replace")
    check(code == 0, f"exit code {code}: {err[-500:]}")
    for want in ["intr = ^B", "erase = ^H", " iutf8", "discard = <undef>"]:
        check(want in text, f"no {want!r} in {text!r}")
    check("-iutf8" not in text, text)
    # The server's pty keeps one speed for both directions.
    check("speed 9600 baud" in text, text)


def case_environment():
    code, out, err = session(lines=["AcceptEnv A"],
                             opts=["Environment=A=one,B=two,C=three",
                                   "RemoteCommand=echo \"[$A][$B][$C]\""])
    ev = events(err)
    check(code == 0 and out == b"[one][][]\r\n", f"{code} {out!r}")
    check("Sent 3 environment variables" in ev, f"{ev}")
    check("Server refused to set environment variable B" in ev and
          "Server refused to set environment variable C" in ev, f"{ev}")
    check("Server refused to set all environment variables\r\n" in err, err[-500:])


def case_subsystem_and_fallback():
    sub = ["Subsystem vtsub /bin/echo subsystem-ran"]
    code, out, err = session(lines=sub, opts=["NoPTY=1", "RemoteCommand=vtsub"],
                             args=["--subsystem", "yes"])
    check(code == 0 and out == b"subsystem-ran\n", f"{code} {out!r} {err[-500:]}")
    code, out, err = session(lines=sub, opts=["NoPTY=1", "RemoteCommand=nosuchsub"],
                             args=["--subsystem", "yes", "--fallback", "echo fallback-ran"])
    check("Primary command failed; attempting fallback" in events(err), f"{events(err)}")
    check(code == 0 and out == b"fallback-ran\n", f"{code} {out!r}")
    code, out, err = session(lines=sub, opts=["NoPTY=1", "RemoteCommand=nosuchsub"],
                             args=["--subsystem", "yes"])
    check("Server refused to start a shell/command" in fatals(err), f"{fatals(err)}")


def case_refusals():
    code, out, err = session(lines=["PermitTTY no"], opts=["RemoteCommand=echo ok"])
    check("Server refused to allocate pty" in events(err), f"{events(err)}")
    check("Server refused to allocate pty\r\n" in err and out == b"ok\n", f"{out!r}")
    code, out, err = session(lines=["MaxSessions 0"], opts=["RemoteCommand=echo ok"])
    # sshd 9.2 refuses with reason 2 and the text "open failed".
    f = fatals(err)
    check(f == ["Server refused to open main channel: Connect failed [open failed]"], f"{f}")
    check(code == 128, f"exit code {code}")


def case_keepalives_answered():
    code, _, err = session(lines=["ClientAliveInterval 1", "ClientAliveCountMax 2"],
                           opts=["RemoteCommand=sleep 6; exit 4"])
    check(code == 4, f"exit code {code}: {err[-800:]}")


def case_bulk_both_ways():
    data = os.urandom(16 << 20)
    code, out, err = session(opts=["NoPTY=1", "RemoteCommand=cat"], data=data, timeout=60)
    check(code == 0, f"exit code {code}: {err[-800:]}")
    check(len(out) == len(data) and hashlib.sha256(out).digest() == hashlib.sha256(data).digest(),
          f"{len(out)} bytes back, not the same")


def case_long_output_then_exit():
    code, out, err = session(opts=["NoPTY=1", "RemoteCommand=seq 1 200000; exit 3"])
    want = "".join(f"{i}\n" for i in range(1, 200001)).encode()
    check(code == 3 and out == want, f"exit code {code}, {len(out)} of {len(want)} bytes")


if __name__ == "__main__":
    try:
        rc = live_test.main(globals())
    finally:
        if Login.user is not None:
            Login.user.remove()
    sys.exit(rc)
