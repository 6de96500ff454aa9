"""Live checks of the SSH back end (ssh_run) against the installed sshd, dropbear and a socat
relay. A missing peer skips its case, and fails it under CI=true.
Usage: live_test.py SSH_RUN"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import sshd as sshd_fixture  # noqa: E402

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


def main():
    cases = [v for k, v in sorted(globals().items()) if k.startswith("case_")]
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
                print(f"SKIP {c.__name__}: {e}")
        except Exception as e:  # noqa: BLE001
            failed += 1
            print(f"FAIL {c.__name__}: {e}")
    if failed:
        return 1
    return 77 if skipped == len(cases) else 0


if __name__ == "__main__":
    sys.exit(main())
