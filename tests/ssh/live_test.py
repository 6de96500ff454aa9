"""Live checks of the SSH back end (ssh_run) against the installed sshd, dropbear and a socat
relay, and through a fault relay in front of sshd. A missing peer skips its case, and fails it
under CI=true.
Usage: live_test.py SSH_RUN"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import faultrelay  # noqa: E402
import sshd as sshd_fixture  # noqa: E402
from faultrelay import Fault, FaultRelay  # noqa: E402

SSH_RUN = sys.argv[1]
CI = os.environ.get("CI") == "true"
OUR_VERSION = "SSH-2.0-Vantu_Larimon_1.0"


class Skip(Exception):
    pass


def need(path):
    if not shutil.which(path) and not os.path.exists(path):
        raise Skip(f"{path} is not installed")


def ssh_run(port, *args, timeout=10):
    cmd = [SSH_RUN, "--host", "127.0.0.1", "--port", str(port), "--timeout", str(timeout)]
    cmd += list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
    return r.returncode, r.stderr


def events(err):
    return [l[len("event: "):] for l in err.splitlines() if l.startswith("event: ")]


def fatals(err):
    return [l[len("fatal: "):] for l in err.splitlines() if l.startswith("fatal: ")]


def server_banner(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        data = b""
        while b"\n" not in data:
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n")[0].decode()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def case_version_and_strict_kex():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        banner = server_banner(s.port)
        code, err = ssh_run(s.port, "--until", "Enabling strict key exchange semantics")
        ev = events(err)
        check(code == 0, f"exit {code}: {err}")
        check(f"We claim version: {OUR_VERSION}" in ev, err)
        check(f"Remote version: {banner}" in ev, f"no 'Remote version: {banner}' in {err}")
        check("Enabling strict key exchange semantics" in ev, err)
        # sshd saw our KEXINIT with the client's strict-kex name.
        time.sleep(0.2)
        check("kex-strict-c-v00@openssh.com" in s.read_log(), "sshd did not log our KEXINIT")


def case_ssh1_required():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        code, err = ssh_run(s.port, "-o", "SshProt=0")
        want = "SSH protocol version 1 required by our configuration but not provided by remote"
        check(fatals(err) == [want], err)
        check(code == 128, f"exit {code}")


def case_no_common_mac():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd(["Ciphers aes128-ctr", "MACs umac-64@openssh.com"]) as s:
        code, err = ssh_run(s.port)
        want = "Couldn't agree a client-to-server MAC (available: umac-64@openssh.com)"
        check(fatals(err) == [want], err)
        check(code == 128, f"exit {code}")


def case_pre_banner_lines():
    need(sshd_fixture.SSHD)
    need("socat")
    with sshd_fixture.Sshd() as s:
        port = sshd_fixture.free_port()
        script = os.path.join(s.dir, "prebanner.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf 'hello there\\r\\nsecond line\\r\\n'\n"
                    f"exec socat - TCP:127.0.0.1:{s.port}\n")
        os.chmod(script, 0o755)
        relay = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                                  f"EXEC:{script}"])
        try:
            time.sleep(0.5)
            code, err = ssh_run(port, "--until", "Enabling strict key exchange semantics")
            ev = events(err)
            check(code == 0, f"exit {code}: {err}")
            check(any(e.startswith("Remote version: SSH-2.0-OpenSSH") for e in ev), err)
        finally:
            relay.terminate()
            relay.wait()


STRICT = "Enabling strict key exchange semantics"
CLOSED = "Remote side unexpectedly closed network connection"
RESET = "Network error: Connection reset by peer"
PIPE = "Network error: Broken pipe"
GARBLED = "Incoming packet was garbled on decryption"
INCOMPLETE = "KEXINIT packet was incomplete"


def relay_run(port, up=None, down=None, until=None):
    """ssh_run through a fault relay; (exit code, standard error, seconds). Fails on a sanitizer
    report or a run over 10 s."""
    with FaultRelay(port, up=up, down=down, time_limit=10) as relay:
        start = time.monotonic()
        code, err = ssh_run(relay.port, *(["--until", until] if until else []), timeout=8)
        took = time.monotonic() - start
    check("Sanitizer" not in err and "runtime error" not in err, f"sanitizer report: {err}")
    check(took < 10, f"{up} {down} took {took:.1f} s")
    return code, err, relay


def expect_fatal(port, want, up=None, down=None):
    """want: the one fatal text, or a tuple of the texts any one of which is right."""
    code, err, _ = relay_run(port, up=up, down=down)
    wants = want if isinstance(want, tuple) else (want,)
    check(any(fatals(err) == [w] for w in wants), f"up {up} down {down}: want {want!r}, got {err}")
    check(code == 128, f"up {up} down {down}: exit {code}")


def server_greeting_length(port):
    """The bytes sshd sends up to the end of its KEXINIT, seen through a relay that keeps all."""
    code, err, relay = relay_run(port, until=STRICT)
    check(code == 0, f"exit {code}: {err}")
    total = faultrelay.greeting_and_kexinit_length(bytes(relay.seen["down"]))
    check(total is not None, "no KEXINIT from sshd")
    return total


def truncation_offsets(total, count=40):
    """Offsets in [0, total): the edges of the version line and the packet's first fields, the
    rest evenly between."""
    edges = [0, 1, 4, 8, 39, 40, 41, 42, 44, 45, 46, 47, 63, total - 2, total - 1]
    offsets = sorted({e for e in edges if 0 <= e < total})
    step = 1
    while len(offsets) < count:
        spread = {i * (total - 1) // step for i in range(step + 1)}
        offsets = sorted(set(offsets) | set(sorted(spread - set(offsets))[:count - len(offsets)]))
        step += 1
    return offsets


def case_relay_truncation():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        total = server_greeting_length(s.port)
        offsets = truncation_offsets(total)
        check(len(offsets) == 40, f"{len(offsets)} offsets")
        for n in offsets:
            expect_fatal(s.port, CLOSED, down=Fault.truncate(n))
        # Once the version line is through, the client goes on to its key-exchange packet and
        # may write into the closed relay before it reads the close.
        for n in (0, 10, 27, 100):
            expect_fatal(s.port, CLOSED if n < 27 else (CLOSED, PIPE), up=Fault.truncate(n))


def case_relay_flips():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        banner = server_banner(s.port).encode() + b"\r\n"
        line = len(banner)
        rows = [
            # (offset, bit, text): the line's end, the packet length's top bit, the padding
            # length below 4 and beyond the payload, the message type, a name-list's length.
            # With its LF gone the line runs on into the packet: overlong, unless a byte of the
            # packet's length or random cookie is an LF, which ends it there.
            (line - 1, 0, ("Remote SSH greeting was overlong", GARBLED)),
            (line, 7, GARBLED),
            (line + 4, 3, "Invalid padding length on received packet"),
            (line + 4, 4, INCOMPLETE),
            (line + 4, 7, INCOMPLETE),
            (line + 5, 0, "Received unexpected packet when expecting KEXINIT, type 21 "
                          "(SSH2_MSG_NEWKEYS)"),
            (line + 22, 7, INCOMPLETE),
        ]
        check(banner.startswith(b"SSH-2.0-"), banner)
        for offset, bit, want in rows:
            expect_fatal(s.port, want, down=Fault.flip(offset, bit))
        # sshd answers a damaged version line with a text line, read as a packet length.
        expect_fatal(s.port, GARBLED, up=Fault.flip(0, 0))


def case_relay_resets():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        total = server_greeting_length(s.port)
        for n in (0, 10, 40, 41, 100, total - 1, total):
            expect_fatal(s.port, RESET, down=Fault.reset(n))
        for n in (0, 10):
            expect_fatal(s.port, RESET, up=Fault.reset(n))


def case_relay_pieces():
    need(sshd_fixture.SSHD)
    with sshd_fixture.Sshd() as s:
        for piece, delay in ((1, 0.0), (7, 0.001), (1024, 0.01)):
            code, err, _ = relay_run(s.port, up=Fault.split(piece, delay),
                                     down=Fault.split(piece, delay), until=STRICT)
            check(code == 0, f"{piece}-byte pieces: exit {code}: {err}")
            check(STRICT in events(err), err)


def case_dropbear_banner():
    need("dropbear")
    need("dropbearkey")
    d = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vtdropbear-{os.getpid()}")
    os.makedirs(d, exist_ok=True)
    key = os.path.join(d, "host_ed25519")
    if not os.path.exists(key):
        subprocess.run(["dropbearkey", "-t", "ed25519", "-f", key], capture_output=True, check=True)
    port = sshd_fixture.free_port()
    proc = subprocess.Popen(["dropbear", "-F", "-E", "-p", f"127.0.0.1:{port}", "-r", key],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(sshd_fixture.wait_for_port(port, proc), "dropbear did not start")
        banner = server_banner(port)
        code, err = ssh_run(port, "--until", "Remote version: ", timeout=5)
        check(code == 0, f"exit {code}: {err}")
        check(f"Remote version: {banner}" in events(err), err)
        check(banner.startswith("SSH-2.0-dropbear"), banner)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(d, ignore_errors=True)


def main(namespace=None):
    """Runs every case_ function of the namespace (this module's by default)."""
    cases = [v for k, v in sorted((namespace or globals()).items()) if k.startswith("case_")]
    failed = skipped = 0
    for c in cases:
        start = time.monotonic()
        try:
            c()
            print(f"PASS {c.__name__} ({time.monotonic() - start:.1f} s)")
        except Skip as e:
            if CI:
                failed += 1
                print(f"FAIL {c.__name__}: peer missing under CI: {e}")
            else:
                skipped += 1
                print(f"skipped ssh_live.{c.__name__}: {e}")
        except Exception as e:  # noqa: BLE001
            failed += 1
            print(f"FAIL {c.__name__}: {e}")
    if failed:
        return 1
    return 77 if skipped == len(cases) else 0


if __name__ == "__main__":
    sys.exit(main())
