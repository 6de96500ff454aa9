"""Live re-keys of the SSH-2 transport (ssh_run) against the installed sshd after a password
login (root, with a throwaway user): every cipher and MAC with a requested re-key and a 1 MB
IGNORE stream; byte limits on both sides in a 20 MB stream; a lowered byte limit by
reconfiguration. One sshd per run, the runs in parallel.
Usage: rekey_live_test.py SSH_RUN"""
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import check, events, fatals, ssh_run, sshd_fixture  # noqa: E402
from kex_live_test import ALL_CIPHERS, CIPHERS, KEYS_IN, MACS  # noqa: E402
from userauth_live_test import answers_file, throwaway_user  # noqa: E402

GRANTED = "Access granted"
REQUESTED = "Initiating key re-exchange (at user request)"
OURS = "Initiating key re-exchange (too much data sent)"
THEIRS = "Remote side initiated key re-exchange"
LOWERED = "Initiating key re-exchange (data limit lowered)"
USER = "vtrekeyuser"
_user = None


def user():
    global _user
    if _user is None:
        _user = throwaway_user(USER)
    return _user


def logged_in_run(lines, *args, timeout=60):
    """Password login to an sshd of its own with LINES, then ssh_run's ARGS; (exit code,
    standard error, sshd log)."""
    u = user()
    with tempfile.TemporaryDirectory(prefix="vtrekey-") as d, \
            sshd_fixture.Sshd(lines=["PasswordAuthentication yes",
                                     "KbdInteractiveAuthentication no", *lines]) as s:
        code, err = ssh_run(s.port, "--user", USER, "--answers", answers_file(d, [u.password]),
                            "--until", GRANTED, *args, timeout=timeout)
        return code, err, s.read_log()


def survived(what, code, err, log):
    ev = events(err)
    check(code == 0 and not fatals(err), f"{what}: exit {code}: {err[-3000:]}")
    check(GRANTED in ev, f"{what}: no login: {err[-3000:]}")
    check("Sanitizer" not in err and "runtime error" not in err, f"{what}: sanitizer: {err}")
    check("Bad packet length" not in log and "Corrupted MAC" not in log,
          f"{what}: {log[-2000:]}")
    return ev


def parallel(fn, rows, workers=8):
    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda row: fn(*row), rows))


def requested_rekey(cipher, mac):
    code, err, log = logged_in_run(
        [f"Ciphers {cipher}", f"MACs {mac}"], "-o", ALL_CIPHERS,
        "--special-after", f"{GRANTED}=15", "--ignore-after", f"{GRANTED}=1048576",
        "--until", REQUESTED, "--until-count", f"{KEYS_IN}=2")
    ev = survived(f"{cipher} {mac}", code, err, log)
    check(ev.count(REQUESTED) == 1, f"{cipher} {mac}: {ev}")
    check(len([e for e in ev if KEYS_IN in e]) >= 2, f"{cipher} {mac}: no second exchange")
    check(log.count("SSH2_MSG_KEXINIT received") >= 2, f"{cipher} {mac}: {log[-2000:]}")


def case_every_cipher_and_mac_rekeys_after_login():
    user()
    rows = [(c, "hmac-sha2-256") for c in CIPHERS]
    rows += [("aes128-ctr", m) for m in MACS]
    rows += [("aes128-ctr", m + "-etm@openssh.com") for m in MACS]
    rows += [("aes256-cbc", "hmac-sha1-etm@openssh.com")]
    parallel(requested_rekey, rows)


def stream_20mb(_):
    code, err, log = logged_in_run(["RekeyLimit 100K"], "-o", "RekeyBytes=256K",
                                   "--ignore-after", f"{GRANTED}=20971520", timeout=120)
    ev = survived("20 MB", code, err, log)
    ours, theirs = ev.count(OURS), ev.count(THEIRS)
    exchanges = len([e for e in ev if KEYS_IN in e])
    # Every exchange after the first had one starter, and sshd saw each.
    check(ours + theirs == exchanges - 1, f"{exchanges} exchanges, {ours} + {theirs} started")
    check(log.count("SSH2_MSG_KEXINIT received") == exchanges, f"{exchanges}: {log[-2000:]}")
    check(theirs >= 1, f"sshd did not re-key: {ev[-20:]}")
    return ours, theirs, exchanges


def case_byte_limits_on_both_sides():
    # sshd's lower limit mostly fires first and resets ours: rounds of parallel connections
    # until one has re-keys from both sides.
    user()
    for _ in range(3):
        with ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(stream_20mb, range(4)))
        print(f"20 MB streams (ours, the server's, exchanges): {runs}")
        if any(ours for ours, _, _ in runs):
            return
    raise AssertionError(f"our limit never fired first: {runs}")


def case_lowered_byte_limit():
    # Lowered below what the login sent, then raised again so that no further limit fires.
    user()
    code, err, log = logged_in_run(
        [], "-o", "RekeyBytes=1G", "--reconfig-after", f"{GRANTED}=RekeyBytes=64",
        "--reconfig-after", f"{LOWERED}=RekeyBytes=1G", "--ignore-after", f"{LOWERED}=262144",
        "--until", LOWERED, "--until-count", f"{KEYS_IN}=2")
    ev = survived("lowered", code, err, log)
    check(ev.count(LOWERED) == 1 and OURS not in ev, ev)
    check(len([e for e in ev if KEYS_IN in e]) == 2, ev)


if __name__ == "__main__":
    try:
        sys.exit(lt.main(globals()))
    finally:
        if _user is not None:
            _user.remove()
