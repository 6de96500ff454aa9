#!/usr/bin/env python3
"""Runs the worker harness under Wine and checks what the worker posted: against sftp-server
behind socat on a loopback port with the raw back end in the SSH engine's place, then with the
SSH engine against a private sshd (tests/ssh/fixtures/sshd.py):
  worker_live.py --harness EXE --wine-exec TOOL --scratch DIR"""
import argparse
import filecmp
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ssh", "fixtures"))
import missing  # noqa: E402
import sshd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def win(path):
    return "Z:" + path.replace("/", "\\")


class Peer:
    """socat serving one connection with the command."""

    def __init__(self, command):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["socat", f"TCP4-LISTEN:{self.port},bind=127.0.0.1,reuseaddr", "EXEC:" + command],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", self.port))
            except OSError:
                break  # socat listens
            finally:
                s.close()
            time.sleep(0.05)

    def children(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def signal_session(self, sig):
        for child in self.children():
            os.kill(child, sig)

    def stop(self):
        self.signal_session(signal.SIGKILL)
        self.proc.terminate()
        self.proc.wait()


def descendants(pid):
    """The process ids below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def cpu_seconds(pids):
    """User and system CPU time of the processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def run(args, peer, script, name, while_running=None, engine="raw", extra=()):
    """Runs the harness with the script; while_running(record_path, proc) runs meanwhile."""
    work = os.path.join(args.scratch, name)
    script_path = os.path.join(work, "script.txt")
    record_path = os.path.join(work, "record.txt")
    os.makedirs(work, exist_ok=True)
    with open(script_path, "w") as f:
        f.write(script)
    env = dict(os.environ, VT_SCRATCH_DIR=os.path.join(work, "program"), VT_WINE_TIMEOUT="240")
    proc = subprocess.Popen(
        [args.wine_exec, args.harness, "--host", "127.0.0.1", "--port", str(peer.port),
         "--engine", engine, *extra, "--script", win(script_path), "--record", win(record_path)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    during = while_running(record_path, proc) if while_running else None
    out, _ = proc.communicate(timeout=300)
    with open(record_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    if proc.returncode != 0:
        print(out.decode(errors="replace"))
    print(f"--- {name}:\n  " + "\n  ".join(lines[:40]), flush=True)
    return proc.returncode, lines, during


def wait_line(path, prefix, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith(prefix):
                        return time.monotonic()
        except OSError:
            pass
        time.sleep(0.02)
    return None


def index_of(lines, prefix):
    for i, line in enumerate(lines):
        if line.startswith(prefix):
            return i
    return -1


def transfers(args):
    root = os.path.join(args.scratch, "transfers")
    remote, local = os.path.join(root, "remote"), os.path.join(root, "local")
    os.makedirs(os.path.join(local, "tree", "sub", "deeper"))
    os.makedirs(remote)
    os.makedirs(os.path.join(local, "back"))
    with open(os.path.join(local, "tree", "a.txt"), "w") as f:
        f.write("alpha\n")
    with open(os.path.join(local, "tree", "sub", "b.bin"), "wb") as f:
        f.write(os.urandom(3 << 20))
    with open(os.path.join(local, "tree", "sub", "deeper", "c.bin"), "wb") as f:
        f.write(os.urandom(70000))
    peer = Peer(f"{SFTP_SERVER} -e -d {remote}")
    try:
        rc, lines, _ = run(args, peer, f"""wait connected
upload {remote} {win(os.path.join(local, 'tree'))}
list {remote}/tree
wait done 120
wait listing 60
wait done 60
download {remote} tree {win(os.path.join(local, 'back'))}
wait done 120
quit
""", "transfers")
    finally:
        peer.stop()
    check(rc == 0, "the transfer script ran to its end")
    check(lines[:1] == ["log 0 No shared connection found - opening a new SSH connection"],
          "the first line says no shared connection was found")
    check(f"connected {remote}" in lines, "MSG_CONNECTED carries the home folder")
    up, listing = index_of(lines, "done 2 0"), index_of(lines, "listing ")
    check(0 <= up < listing, "a listing queued after an upload runs after it")
    check(index_of(lines, "log 0 Upload finished: 3 files") >= 0, "the upload summary")
    check(index_of(lines, "log 0 Download finished: 3 files") >= 0, "the download summary")
    back = os.path.join(local, "back", "tree")
    same = os.path.isdir(back) and subprocess.run(
        ["diff", "-r", os.path.join(local, "tree"), back]).returncode == 0
    check(same, "the tree uploaded and downloaded again is diff -r clean")


def home_at_root(args):
    root = os.path.join(args.scratch, "realpath")
    os.makedirs(root)
    peer = Peer(f"{SFTP_SERVER} -e -d {root} -P realpath")
    try:
        rc, lines, _ = run(args, peer, "wait connected\nquit\n", "realpath")
    finally:
        peer.stop()
    check("connected /" in lines, "a refused REALPATH of . starts in /")


def lost_session(args):
    root = os.path.join(args.scratch, "lost")
    remote, local = os.path.join(root, "remote"), os.path.join(root, "local")
    os.makedirs(remote)
    os.makedirs(local)
    with open(os.path.join(remote, "big.bin"), "wb") as f:
        f.write(b"\0" * (256 << 20))
    peer = Peer(f"{SFTP_SERVER} -e -d {remote}")

    def kill_mid_download(record, _proc):
        if wait_line(record, "progress ", 120) is None:
            return None
        time.sleep(0.2)
        killed = time.monotonic()
        peer.signal_session(signal.SIGKILL)
        seen = wait_line(record, "fatal ", 30)
        return None if seen is None else seen - killed

    try:
        rc, lines, delay = run(args, peer, f"""wait connected
download {remote} big.bin {win(local)} file
wait fatal 60
wait idle 5
quit
""", "lost", kill_mid_download)
    finally:
        peer.stop()
    fatal = [line for line in lines if line.startswith("fatal ")]
    check(len(fatal) == 1 and (fatal[0] in ("fatal The server closed the SFTP connection.",
                                            "fatal The SSH connection was closed.")
                               or fatal[0].startswith("fatal Network error: ")),
          "killing the session mid-download posts MSG_FATAL: " + (fatal[0] if fatal else "none"))
    check(delay is not None and delay < 2.0, f"MSG_FATAL within 2 s of the kill ({delay})")
    check(os.listdir(local) == [], "no partial local file is left: " + str(os.listdir(local)))


def stopped_server(args):
    """With the server stopped mid-download the worker waits without CPU, then completes."""
    root = os.path.join(args.scratch, "stopped")
    remote, local = os.path.join(root, "remote"), os.path.join(root, "local")
    os.makedirs(remote)
    os.makedirs(local)
    data = os.urandom(1 << 20) * 64
    with open(os.path.join(remote, "big.bin"), "wb") as f:
        f.write(data)
    peer = Peer(f"{SFTP_SERVER} -e -d {remote}")

    def stop_mid_download(record, proc):
        if wait_line(record, "progress ", 120) is None:
            return None
        peer.signal_session(signal.SIGSTOP)
        time.sleep(0.3)  # what was in flight has arrived
        harness = [p for p in descendants(proc.pid) if "sftp_worker_harness" in cmdline(p)]
        if not harness:
            return None
        before = cpu_seconds(harness)
        time.sleep(3)
        used = cpu_seconds(harness) - before
        peer.signal_session(signal.SIGCONT)
        return used

    try:
        rc, lines, used = run(args, peer, f"""wait connected
download {remote} big.bin {win(local)} file
wait done 120
quit
""", "stopped", stop_mid_download)
    finally:
        peer.stop()
    check(used is not None and used < 0.05,
          f"the worker uses under 0.05 s of CPU while the server is stopped ({used})")
    got = os.path.join(local, "big.bin")
    check(rc == 0 and os.path.isfile(got) and open(got, "rb").read() == data,
          "the download completes intact after the server goes on")


def growth(lines):
    """What the harness grew by after connecting (a flood's cost): under Wine the process
    starts with some 40 MB of its own."""
    peak = [int(line.split()[1]) for line in lines if line.startswith("peak_working_set ")]
    base = [int(line.split()[1]) for line in lines if line.startswith("connected_working_set ")]
    return peak[0] - base[0] if peak and base else None


def flood(args):
    peer = Peer(os.path.join(HERE, "flood_server.py"))
    try:
        rc, lines, _ = run(args, peer, "wait connected\nwait fatal 120\nquit\n", "flood")
    finally:
        peer.stop()
    check("fatal Unable to understand an SFTP response packet from the server." in lines,
          "a flooding server gets the fatal text")
    grew = growth(lines)
    check(grew is not None and grew < (100 << 20),
          f"the harness grows by less than 100 MiB ({grew})")


# The clients' key, from the key-file fixtures: its public half in the sshd's authorized keys.
KEYS = os.path.join(HERE, "..", "data", "ssh", "keys", "private")
CLIENT_KEY = os.path.abspath(os.path.join(KEYS, "ed25519.v3none.vkf"))


class SshPeer:
    """The SSH cases' surroundings: a settings folder kept across runs (host keys), the
    harness's arguments for the sshd of the case. Logins are by key: other tests may change
    the test user's password at any time."""

    def __init__(self, args, sshd_):
        self.args, self.sshd = args, sshd_
        self.port = sshd_.port
        self.settings = os.path.join(args.scratch, f"ssh-settings-{sshd_.port}")
        os.makedirs(self.settings, exist_ok=True)

    def run(self, script, name, while_running=None, key=True):
        extra = ["--user", sshd.TEST_USER, "--settings", win(self.settings) + "\\"]
        if key:
            extra += ["--key", win(CLIENT_KEY)]
        return run(self.args, self, script, name, while_running, engine="ssh", extra=extra)

    def stored_key(self):
        path = os.path.join(self.settings, "vantulr.ini")
        text = open(path, errors="replace").read() if os.path.exists(path) else ""
        return f"ssh-ed25519@{self.port}:127.0.0.1" in text

    def kill_sessions(self):
        for pid in descendants(self.sshd.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def owned_folder(path):
    os.makedirs(path)
    shutil.chown(path, sshd.TEST_USER, sshd.TEST_USER)
    return path


def ssh_host_key(peer):
    """No connects and stores nothing, so the next start asks again; Yes stores the key."""
    rc, lines, _ = peer.run("answer question no\nwait connected\nquit\n", "hk-no")
    asked = [line for line in lines if line.startswith("question ")]
    check(rc == 0 and len(asked) == 1 and "connected /home/" + sshd.TEST_USER in lines,
          "an unknown host key asks, and No connects")
    check(not peer.stored_key(), "No stores no host key")
    rc, lines, _ = peer.run("answer question yes\nwait connected\nquit\n", "hk-yes")
    check(rc == 0 and index_of(lines, "question ") >= 0, "the next start asks again")
    check(peer.stored_key(), "Yes stores the host key")


def ssh_transfers(peer, banner):
    root = os.path.join(peer.args.scratch, "ssh-transfers")
    local = os.path.join(root, "local")
    remote = owned_folder(os.path.join(root, "remote"))
    os.makedirs(os.path.join(local, "tree", "sub"))
    os.makedirs(os.path.join(local, "back"))
    with open(os.path.join(local, "tree", "a.txt"), "w") as f:
        f.write("alpha\n")
    with open(os.path.join(local, "tree", "sub", "b.bin"), "wb") as f:
        f.write(os.urandom(5 << 20))
    rc, lines, _ = peer.run(f"""wait connected
upload {remote} {win(os.path.join(local, 'tree'))}
wait done 60
download {remote} tree {win(os.path.join(local, 'back'))}
wait done 60
quit
""", "ssh-transfers")
    check(rc == 0, "the SSH transfer script ran to its end")
    check(lines[:1] == ["log 0 No shared connection found - opening a new SSH connection"],
          "over SSH the first line says no shared connection was found")
    check(index_of(lines, "question ") < 0, "a stored host key asks nothing")
    check(f"connected /home/{sshd.TEST_USER}" in lines, "MSG_CONNECTED carries the home folder")
    check(f"log 0 {banner} " in lines, "the banner is a level-0 line")
    same = subprocess.run(["diff", "-r", os.path.join(local, "tree"),
                           os.path.join(local, "back", "tree")]).returncode == 0
    check(same, "over SSH the tree uploaded and downloaded again is diff -r clean")


def ssh_cancelled_password(peer):
    rc, lines, _ = peer.run("answer prompts cancel\nwait fatal 30\nquit\n", "ssh-cancel", key=False)
    fatal = [line for line in lines if line.startswith("fatal ")]
    # A user abort ends the back end without a fatal report of its own: the worker's text.
    check(rc == 0 and index_of(lines, "prompts 1 cancel") >= 0 and index_of(lines, "connected ") < 0
          and fatal == ["fatal The SSH connection could not be established."],
          "a cancelled password prompt ends as a user abort: " + (fatal[0] if fatal else "none"))


def ssh_lost_session(peer):
    root = os.path.join(peer.args.scratch, "ssh-lost")
    remote, local = owned_folder(os.path.join(root, "remote")), os.path.join(root, "local")
    os.makedirs(local)
    with open(os.path.join(remote, "big.bin"), "wb") as f:
        f.truncate(512 << 20)

    def kill_mid_download(record, _proc):
        if wait_line(record, "progress ", 60) is None:
            return None
        time.sleep(0.2)
        killed = time.monotonic()
        peer.kill_sessions()
        seen = wait_line(record, "fatal ", 10)
        return None if seen is None else seen - killed

    rc, lines, delay = peer.run(f"""wait connected
download {remote} big.bin {win(local)} file
wait fatal 60
wait idle 5
quit
""", "ssh-lost", kill_mid_download)
    fatal = [line for line in lines if line.startswith("fatal ")]
    check(len(fatal) == 1 and (fatal[0] == "fatal The SSH connection was closed."
                               or fatal[0].startswith("fatal Network error: ")
                               or fatal[0].startswith("fatal Server unexpectedly closed")
                               or fatal[0].startswith("fatal Remote side unexpectedly closed")),
          "killing the SSH session mid-download posts MSG_FATAL: " + (fatal[0] if fatal else "none"))
    check(delay is not None and delay < 2.0, f"over SSH MSG_FATAL within 2 s of the kill ({delay})")
    check(os.listdir(local) == [], "over SSH no partial local file is left: " + str(os.listdir(local)))


def ssh_fallback(peer):
    rc, lines, _ = peer.run("answer question yes\nwait connected\nlist /\nwait listing 20\nquit\n",
                            "ssh-fallback")
    check("log 2 Primary command failed; attempting fallback" in lines,
          "without the subsystem the worker logs the fallback")
    check(rc == 0 and index_of(lines, "listing / :") >= 0, "the fallback command serves SFTP")


def ssh_flood(peer):
    rc, lines, _ = peer.run("answer question yes\nwait connected\nwait fatal 60\nquit\n",
                            "ssh-flood")
    check("fatal Unable to understand an SFTP response packet from the server." in lines,
          "a flooding server over SSH gets the fatal text")
    grew = growth(lines)
    check(grew is not None and grew < (100 << 20),
          f"over SSH the harness grows by less than 100 MiB ({grew})")


def ssh_cases(args):
    if not os.path.exists(sshd.SSHD):
        return missing.missing("sftp_worker_live", "sshd is not installed")
    user = sshd.TestUser(args.scratch)
    if user.password is None:
        return missing.missing("sftp_worker_live", "the test user can only be made as root")
    authorized = os.path.join(args.scratch, "authorized_keys")
    shutil.copy(os.path.join(KEYS, "src_ed25519.pub"), authorized)
    os.chmod(authorized, 0o644)
    auth = ["PasswordAuthentication yes", "KbdInteractiveAuthentication no",
            f"AuthorizedKeysFile {authorized}"]
    banner = os.path.join(args.scratch, "banner.txt")
    banner_text = "Authorised use only"
    with open(banner, "w") as f:
        f.write(banner_text + "\n")
    try:
        with sshd.Sshd(auth + [f"Subsystem sftp {SFTP_SERVER}", f"Banner {banner}"],
                       key_types=("ed25519",)) as s:
            peer = SshPeer(args, s)
            ssh_host_key(peer)
            ssh_transfers(peer, banner_text)
            ssh_cancelled_password(peer)
            ssh_lost_session(peer)
        # No subsystem: the fallback command finds sftp-server on the PATH sshd sets.
        with sshd.Sshd(auth + ["SetEnv PATH=/usr/lib/openssh:/usr/bin:/bin"],
                       key_types=("ed25519",)) as s:
            ssh_fallback(SshPeer(args, s))
        with sshd.Sshd(auth + [f"Subsystem sftp {os.path.join(HERE, 'flood_server.py')}"],
                       key_types=("ed25519",)) as s:
            ssh_flood(SshPeer(args, s))
    finally:
        user.remove()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--wine-exec", required=True)
    ap.add_argument("--scratch", required=True)
    args = ap.parse_args()
    args.scratch = os.path.abspath(args.scratch)
    args.harness = os.path.abspath(args.harness)
    if not os.access(SFTP_SERVER, os.X_OK) or not shutil.which("socat"):
        return missing.missing("sftp_worker_live", "sftp-server or socat is not installed")
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    for case in (transfers, home_at_root, lost_session, stopped_server, flood):
        case(args)
    rc = ssh_cases(args)
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
