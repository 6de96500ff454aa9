"""Live checks of channel data (ssh_run) against the installed sshd, as a throwaway user with a
password: a stream both ways through `cat` under byte limits that re-key every few hundred
kilobytes, a seat slower than the server, a long output ending the session, also through a relay
that resets just after the server's CLOSE, the relay's faults in the middle of the data, and the
processor time of an idle session.
The cases run at once, each with its own sshd.
Usage: channel_live_test.py SSH_RUN   (VT_CHANNEL_MIB sets the re-keyed stream's size, default
20; the full check is 200)"""
import hashlib
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import Fault, FaultRelay, check, events, fatals, sshd_fixture  # noqa: E402
from session_live_test import run_as  # noqa: E402
from userauth_live_test import throwaway_user  # noqa: E402

SSH_RUN = sys.argv[1]
USER = "vtchanuser"
BASE = ["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
        "KexAlgorithms curve25519-sha256", "Ciphers aes128-gcm@openssh.com"]
SEQ = "".join(f"{i}\n" for i in range(1, 200001)).encode()
CLOSED = "Remote side unexpectedly closed network connection"
ONE_READ = 131072  # what the test network reads from a socket at once (posix_net.cpp)
RESET = "Network error: Connection reset by peer"
BAD_MAC = "Incorrect MAC received on packet"
_user = None
_dir = tempfile.mkdtemp(prefix="vtchannel-")


def user():
    global _user
    if _user is None:
        _user = throwaway_user(USER)
        _user.password_file = os.path.join(_dir, "password")
        with open(_user.password_file, "w") as f:
            f.write(_user.password)
    return _user


def run(port, opts=(), args=(), data=None, timeout=30):
    """ssh_run as the throwaway user, without a pty: (exit code, standard output, standard
    error)."""
    return run_as(port, USER, user().password_file, ["NoPTY=1", *opts], args, data, timeout)


def rekeyed_stream_both_ways():
    size = int(os.environ.get("VT_CHANNEL_MIB", "20")) << 20
    data = os.urandom(size)
    with sshd_fixture.Sshd(BASE + ["RekeyLimit 100K"]) as s:
        code, out, err = run(s.port, opts=["RemoteCommand=cat", "RekeyBytes=256K"], data=data,
                             timeout=600)
        log = s.read_log()
    check(code == 0, f"exit code {code}: {err[-800:]}")
    check(len(out) == size and hashlib.sha256(out).digest() == hashlib.sha256(data).digest(),
          f"{len(out)} of {size} bytes back, not the same")
    ev = events(err)
    ours = ev.count("Initiating key re-exchange (too much data sent)")
    theirs = ev.count("Remote side initiated key re-exchange")
    # sshd's limit of 100K re-keys at least once for each 100K it sends or receives.
    check(theirs + ours >= size // 102400, f"{ours} + {theirs} re-keys for {size} bytes")
    check("Corrupted MAC" not in log and "Bad packet length" not in log, log[-2000:])


def slow_seat_holds_input():
    # A single-channel session has a window too large to stop sshd: only holding the socket
    # keeps the unread input small.
    size = 6 << 20
    with sshd_fixture.Sshd(BASE) as s:
        for simple in ("yes", "no"):
            code, out, err = run(s.port, opts=[f"RemoteCommand=head -c {size} /dev/zero"],
                                 args=["--slow-seat", "2000000", "--simple", simple])
            check(code == 0 and out == bytes(size), f"simple {simple}: exit {code}, "
                  f"{len(out)} of {size} bytes: {err[-500:]}")
            peaks = [int(l.split()[-1]) for l in err.splitlines() if "in_raw peak" in l]
            check(peaks and peaks[0] <= 32768 + ONE_READ, f"simple {simple}: peak {peaks}")


def long_output_then_exit_status():
    with sshd_fixture.Sshd(BASE) as s:
        code, out, err = run(s.port, opts=["RemoteCommand=seq 1 200000; exit 3"])
        check(code == 3 and out == SEQ, f"exit code {code}, {len(out)} of {len(SEQ)} bytes")
        check("All channels closed" in events(err), events(err)[-5:])
        # The reset right after the server's CLOSE loses none of what came before it.
        with FaultRelay(s.port, down=Fault.reset_after_close(len(SEQ)), time_limit=30) as relay:
            code, out, err = run(relay.port, opts=["RemoteCommand=seq 1 200000; exit 3"])
        check(relay.faults["down"].offset < 1 << 62, "the relay saw no CLOSE")
        check(code == 3 and out == SEQ,
              f"after the reset: exit code {code}, {len(out)} of {len(SEQ)} bytes: {err[-800:]}")


def faults_in_channel_data():
    # Offsets past the login, in the middle of `seq`'s output; what came before the fault is
    # shown whole and in order.
    rows = [
        (Fault.truncate(400000), CLOSED),
        (Fault.flip(400000, 3), BAD_MAC),
        (Fault.reset(400000), RESET),
    ]
    with sshd_fixture.Sshd(BASE) as s:
        for fault, want in rows:
            with FaultRelay(s.port, down=fault, time_limit=30) as relay:
                code, out, err = run(relay.port,
                                     opts=["RemoteCommand=seq 1 200000; sleep 5"])
            check(fatals(err) == [want], f"{fault}: want {want!r}, got {fatals(err)}: "
                  f"{err[-800:]}")
            check(code == 128, f"{fault}: exit {code}")
            check(100000 < len(out) < len(SEQ) and SEQ.startswith(out),
                  f"{fault}: {len(out)} bytes, not the start of the output")
            if fault.kind != "flip":
                check(len(relay.seen["down"]) <= 400000, f"{fault}: relay passed on too much")


def keepalives_answered():
    with sshd_fixture.Sshd(BASE + ["ClientAliveInterval 1", "ClientAliveCountMax 2"]) as s:
        code, out, err = run(s.port, opts=["RemoteCommand=sleep 10; echo done; exit 4"])
        log = s.read_log()
    check(code == 4 and out == b"done\n", f"exit code {code}, {out!r}: {err[-800:]}")
    # Each answer sshd got ("Got 100/N for keepalive"); an unanswered one would end it.
    answered = log.count(" for keepalive")
    check(answered >= 3, f"{answered} keepalives answered: {log[-1500:]}")
    print(f"  keepalives answered in 10 s: {answered}")


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def idle_session_cpu():
    # An open session with nothing to send or show: the processor time of 10 s of it.
    with sshd_fixture.Sshd(BASE) as s:
        cmd = [SSH_RUN, "--host", "127.0.0.1", "--port", str(s.port), "--user", USER,
               "--password-file", user().password_file, "--hostkey", "once", "--timeout", "30",
               "-o", "NoPTY=1", "-o", "RemoteCommand=sleep 11; exit 5"]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for line in p.stderr:
                if line.startswith("event: Started a shell/command"):
                    break
            start = cpu_ms(p.pid)
            time.sleep(10)
            used = cpu_ms(p.pid) - start
            rest = p.stderr.read()
            p.wait(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    check(p.returncode == 5, f"exit code {p.returncode}: {rest[-500:]}")
    check(used < 50, f"{used:.0f} ms of processor time in 10 s idle")
    print(f"  idle session: {used:.0f} ms of processor time in 10 s")


def case_channel_data():
    user()
    checks = [rekeyed_stream_both_ways, slow_seat_holds_input, long_output_then_exit_status,
              faults_in_channel_data, keepalives_answered, idle_session_cpu]
    with ThreadPoolExecutor(len(checks)) as pool:
        futures = [(c.__name__, pool.submit(c)) for c in checks]
    failed = []
    for name, f in futures:
        try:
            f.result()
            print(f"  {name}: ok")
        except Exception as e:  # noqa: BLE001
            failed.append(f"{name}: {e}")
    check(not failed, "; ".join(failed))


if __name__ == "__main__":
    try:
        sys.exit(lt.main(globals()))
    finally:
        if _user is not None:
            _user.remove()
