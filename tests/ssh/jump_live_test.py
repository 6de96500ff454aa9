"""Live checks of SSH jump hosts against four installed sshd (started once for the file), logging
in with a password as this file's throwaway user (root only): the three proxy methods, two
nested levels, a Telnet server behind the jump host, the proxy password, the saved-session
refusals, the nesting limit, a cancelled prompt, and (jump_run) a jump host with nobody to ask
and a frozen socket.
Usage: jump_live_test.py SSH_RUN JUMP_RUN"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test  # noqa: E402
from live_test import Skip, check, fatals, need, sshd_fixture  # noqa: E402
from userauth_live_test import ExtraUser  # noqa: E402

SSH_RUN, JUMP_RUN = sys.argv[1], sys.argv[2]
SOCAT = "/usr/bin/socat"
TELNETD = "/usr/sbin/telnetd"
# Its own user: other test programs set the shared one's password while this one runs.
USER = "vtjumpuser"
BASE = ["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
        "AllowTcpForwarding yes"]
PROFILE_HEADER = "; Vantu Larimon session profile\r\n[Vantu Session]\r\n"
KEYS = ("ed25519",)
NESTING_ERROR = "too many nested SSH jump hosts (at most 8)"


class Peers:
    """jump (A), dest (B, also the second level of the nested chain) and far (C); A offers the
    subsystem "proxy", which relays to B. weak offers only a key exchange that needs asking."""
    started = None
    made = []  # what stop() undoes, in the order made

    @classmethod
    def get(cls):
        if cls.started is None:
            need(sshd_fixture.SSHD)
            need(SOCAT)
            if os.geteuid() != 0:
                raise Skip("not root: no throwaway user")
            cls.dir = tempfile.mkdtemp(prefix="vtjump-")
            cls.made.append(lambda: shutil.rmtree(cls.dir, ignore_errors=True))
            cls.user = ExtraUser(USER, "Pw-" + os.urandom(9).hex())
            cls.made.append(cls.user.remove)
            cls.password_file = os.path.join(cls.dir, "password")
            with open(cls.password_file, "w") as f:
                f.write(cls.user.password)
            cls.far = cls.sshd(BASE)
            cls.dest = cls.sshd(BASE)
            cls.jump = cls.sshd(BASE + [f"Subsystem proxy {SOCAT} - TCP:127.0.0.1:{cls.dest.port}"])
            cls.weak = cls.sshd(BASE + ["KexAlgorithms diffie-hellman-group1-sha1"])
            cls.started = True
        return cls

    @classmethod
    def sshd(cls, lines):
        s = sshd_fixture.Sshd(lines, key_types=KEYS)
        cls.made.append(s.cleanup)
        return s.start()

    @classmethod
    def stop(cls):
        for undo in reversed(cls.made):
            undo()


def profile(name, lines):
    path = os.path.join(Peers.dir, name + ".vantu")
    with open(path, "w", newline="") as f:
        f.write(PROFILE_HEADER + "".join(l + "\r\n" for l in lines))
    return path


def jump_via(port, method=6, host="127.0.0.1"):
    return [f"ProxyMethod={method}", f"ProxyHost={host}", f"ProxyPort={port}",
            f"ProxyUsername={USER}", "ProxyLocalhost=1"]


def no_sanitizer_report(err):
    check(not re.search(r"ERROR: \w+Sanitizer|runtime error", err),
          "sanitizer report: " + err[-3000:])


def outer(port, opts, answers=None, timeout=15, args=()):
    """ssh_run to port through the proxy the options name: (exit code, stdout, stderr)."""
    cmd = [SSH_RUN, "--host", "127.0.0.1", "--port", str(port), "--user", USER,
           "--hostkey", "once", "--timeout", str(timeout), "-o", "NoPTY=1",
           "-o", "RemoteCommand=echo through"]
    if answers is None:
        cmd += ["--password-file", Peers.password_file]
    else:
        path = os.path.join(Peers.dir, "answers")
        with open(path, "w") as f:
            f.write("".join(a + "\n" for a in answers))
        cmd += ["--answers", path]
    for o in opts:
        cmd += ["-o", o]
    cmd += list(args)
    r = subprocess.run(cmd, capture_output=True, timeout=timeout + 20)
    err = r.stderr.decode(errors="replace")
    no_sanitizer_report(err)
    return r.returncode, r.stdout, err


def prompts(err):
    return [l for l in err.splitlines() if l.startswith("prompt: ")]


def log_after(sshd, start):
    time.sleep(0.2)
    return sshd.read_log()[start:]


def case_methods_across_two_sshd():
    p = Peers.get()
    cases = [
        (6, [], f"target 127.0.0.1 port {p.dest.port}"),
        (7, [f"ProxyTelnetCommand={SOCAT} - TCP:%host:%port"], "session 0 req exec"),
        (8, ["ProxyTelnetCommand=proxy"], "subsystem request for proxy"),
    ]
    for method, extra, in_jump_log in cases:
        start = len(p.jump.read_log())
        code, out, err = outer(p.dest.port, jump_via(p.jump.port, method) + extra)
        check(code == 0 and out == b"through\n", f"method {method}: {code} {out!r} {err[-1500:]}")
        # The jump host's questions and prompts reached the outer seat.
        check(err.count("question: hostkey:") == 2 and len(prompts(err)) == 2,
              f"method {method}: {err[-1500:]}")
        check("proxy: Opened main channel" in err, f"method {method}: {err[-1500:]}")
        check(in_jump_log in log_after(p.jump, start), f"method {method}: no {in_jump_log!r}")


def case_two_nested_levels():
    p = Peers.get()
    middle = profile("middle", ["Protocol=ssh", "HostName=127.0.0.1",
                                f"PortNumber={p.dest.port}", f"UserName={USER}"] +
                     jump_via(p.jump.port))
    jump_start, dest_start = len(p.jump.read_log()), len(p.dest.read_log())
    code, out, err = outer(p.far.port, ["ProxyMethod=6", f"ProxyHost={middle}",
                                        "ProxyLocalhost=1"])
    check(code == 0 and out == b"through\n", f"{code} {out!r} {err[-2000:]}")
    check(len(prompts(err)) == 3 and err.count("question: hostkey:") == 3, err[-2000:])
    check("proxy: proxy: Opened main channel" in err, err[-2000:])
    check(f"target 127.0.0.1 port {p.dest.port}" in log_after(p.jump, jump_start), "jump log")
    check(f"target 127.0.0.1 port {p.far.port}" in log_after(p.dest, dest_start), "middle log")


def case_proxy_password_first_prompt_only():
    p = Peers.get()
    pw = p.user.password
    # (ProxyPassword, answers the user gives, prompts the user sees)
    cases = [(pw, [pw], 1), ("wrong-" + pw, [pw, pw], 2)]
    for proxy_password, answers, seen in cases:
        opts = jump_via(p.jump.port) + [f"ProxyPassword={proxy_password}"]
        code, out, err = outer(p.dest.port, opts, answers=answers)
        check(code == 0 and out == b"through\n", f"{code} {out!r} {err[-1500:]}")
        check(len(prompts(err)) == seen, f"{prompts(err)}")


def case_command_line_password_only_for_the_main_login():
    p = Peers.get()
    # The jump host's prompt reaches the user; -pw answers only the destination's.
    code, out, err = outer(p.dest.port, jump_via(p.jump.port), answers=[p.user.password],
                           args=["--pw", p.user.password])
    check(code == 0 and out == b"through\n", f"{code} {out!r} {err[-1500:]}")
    check(len(prompts(err)) == 2, f"{prompts(err)}")


def case_saved_session_refusals():
    Peers.get()
    cases = [
        ("telnet", ["Protocol=telnet", "HostName=127.0.0.1"], "is not an SSH session"),
        ("nohost", ["Protocol=ssh", "HostName="], "is not launchable"),
    ]
    for name, lines, text in cases:
        path = profile(name, lines)
        code, _, err = outer(22, ["ProxyMethod=6", f"ProxyHost={path}", "ProxyLocalhost=1"])
        check(fatals(err) == [f"saved session '{path}' {text}"], f"{name}: {fatals(err)}")
        check(code == 128, f"{name}: exit code {code}")


def case_self_naming_session():
    p = Peers.get()
    path = os.path.join(Peers.dir, "loop.vantu")
    profile("loop", ["Protocol=ssh", "HostName=127.0.0.1", f"PortNumber={p.jump.port}",
                     "ProxyMethod=6", f"ProxyHost={path}", "ProxyLocalhost=1"])
    code, _, err = outer(p.dest.port, ["ProxyMethod=6", f"ProxyHost={path}", "ProxyLocalhost=1"])
    f = fatals(err)
    check(len(f) == 1 and f[0] == "unable to open SSH proxy connection: " * 8 + NESTING_ERROR,
          f"{f}")
    check(code == 128, f"exit code {code}")


def case_prompt_cancelled_before_start():
    p = Peers.get()
    code, out, err = outer(p.dest.port, jump_via(p.jump.port), answers=[])
    check(len(prompts(err)) == 1 and out == b"", err[-1500:])
    check("User aborted connection setup" in err, err[-1500:])


def jump_run(dest_port, with_password, *args, jump_port=None):
    """jump_run to 127.0.0.1:dest_port through the jump sshd (or the one at jump_port), which
    the settings folder knows; with_password gives ProxyPassword."""
    p = Peers.get()
    store = os.path.join(Peers.dir, "store")
    if not os.path.isdir(store):
        os.mkdir(store)
        r = subprocess.run([SSH_RUN, "--host", "127.0.0.1", "--port", str(p.jump.port),
                            "--user", USER, "--password-file", p.password_file,
                            "--hostkey", "accept", "--settings-dir", store,
                            "-o", "RemoteCommand=true", "--timeout", "10"],
                           capture_output=True, text=True, timeout=30)
        check(r.returncode == 0, "storing the jump host's key: " + r.stderr[-1000:])
    lines = [f"ProxyPassword={p.user.password}"] if with_password else []
    path = profile("direct", jump_via(jump_port or p.jump.port) + lines)
    r = subprocess.run([JUMP_RUN, "--profile", path, "--host", "127.0.0.1",
                        "--port", str(dest_port), "--settings-dir", store] + list(args),
                       capture_output=True, timeout=40)
    err = r.stderr.decode(errors="replace")
    no_sanitizer_report(err)
    return r.returncode, r.stdout, err


def case_no_outer_seat():
    p = Peers.get()
    code, out, err = jump_run(p.dest.port, False)
    check(code == 1 and out == b"", f"{code} {err[-1500:]}")
    check("Noninteractive SSH proxy cannot perform interactive authentication" in err,
          err[-1500:])
    check("closing: 1: Unable to provide interactive authentication requested by proxy SSH "
          "connection" in err, err[-1500:])


def case_no_outer_seat_for_a_weak_key_exchange():
    p = Peers.get()
    code, out, err = jump_run(p.dest.port, False, jump_port=p.weak.port)
    check(code == 1 and out == b"", f"{code} {err[-1500:]}")
    check("proxy: Noninteractive SSH proxy cannot confirm weak crypto primitive" in err,
          err[-1500:])
    # The question as lines up to the batch-use text, without its title and prompt.
    lines = ("The first key-exchange algorithm supported by the server is "
             "diffie-hellman-group1-sha1, which is below the configured warning threshold.\n"
             "Connection abandoned.\n")
    check(f"closing: 1: {lines}received" in err, err[-1500:])
    check("Security Alert" not in err and "Continue with connection?" not in err, err[-1500:])


def case_telnet_through_a_jump_host():
    """The Telnet server, started per connection by socat as tests/proxy/with-peers.sh does,
    reached through the jump host; the login and a command typed on standard input."""
    p = Peers.get()
    need(TELNETD)
    tport = sshd_fixture.free_port()
    telnetd = subprocess.Popen([SOCAT, f"TCP-LISTEN:{tport},bind=127.0.0.1,reuseaddr,fork",
                                f"EXEC:{TELNETD},nofork"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        check(sshd_fixture.wait_for_port(tport, telnetd), "telnetd did not start")
        start = len(p.jump.read_log())
        cmd = [SSH_RUN, "--protocol", "telnet", "--host", "127.0.0.1", "--port", str(tport),
               "--hostkey", "once", "--timeout", "20", "--stdin", "yes",
               "--password-file", p.password_file]
        for o in jump_via(p.jump.port):
            cmd += ["-o", o]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out = bytearray()
        try:
            for wait_for, answer in ((b"login:", USER), (b"assword:", p.user.password),
                                     (b"$", "echo through-$((6*7)); exit")):
                while wait_for not in out:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    check(chunk, f"no {wait_for!r}: {bytes(out)!r}")
                    out += chunk
                del out[:out.index(wait_for) + len(wait_for)]
                proc.stdin.write(answer.encode() + b"\r\n")
                proc.stdin.flush()
            out += proc.stdout.read()
            proc.stdin.close()
            err = proc.stderr.read().decode(errors="replace")
            proc.wait(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        no_sanitizer_report(err)
        check(b"through-42" in out, f"{bytes(out)!r} {err[-1500:]}")
        check("proxy: Opened main channel" in err and "Access granted" in err, err[-1500:])
        check(f"target 127.0.0.1 port {tport}" in log_after(p.jump, start),
              "not through the jump host")
    finally:
        telnetd.terminate()
        telnetd.wait()


def case_data_while_frozen_then_eof():
    Peers.get()
    port = sshd_fixture.free_port()
    source = subprocess.Popen([SOCAT, f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                               "SYSTEM:seq 1 50000"], stderr=subprocess.DEVNULL)
    try:
        sshd_fixture.wait_for_port(port, source)
        code, out, err = jump_run(port, True, "--freeze-ms", "2500")
    finally:
        source.terminate()
        source.wait()
    want = "".join(f"{i}\n" for i in range(1, 50001)).encode()
    check(code == 0 and out == want, f"{code}, {len(out)} of {len(want)} bytes: {err[-1500:]}")
    check("received while frozen: 0" in err and "received after closing: 0" in err, err[-800:])


if __name__ == "__main__":
    try:
        rc = live_test.main(globals())
    finally:
        Peers.stop()
    sys.exit(rc)
