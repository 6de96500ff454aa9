#!/usr/bin/env python3
"""Live checks of the terminal window under Wine and Xvfb: a peer on 127.0.0.1 records what
the window sends while xdotool types; Copy All is read back from the X clipboard; a 1 MiB
paste travels to the peer; printer output goes through a private CUPS scheduler to a raw queue
whose device is another recording peer.

Usage: window_live.py --exe vantulr.exe --wine-exec tools/wine-exec [--only NAME]
Run it inside its own X server (xvfb-run -a); it starts vantulr.exe from a private copy of
the program's folder with its own vantulr.ini. Exits 77 (skipped) when a tool a part needs is
not installed, naming the part and the tool; under CI=true that is a failure."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from missing import missing


def xdo(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


class Peer:
    """A TCP peer that records every byte and can send to the window."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.conn, _ = self.listener.accept()
        except OSError:  # closed before anything connected
            return
        while True:
            try:
                b = self.conn.recv(65536)
            except OSError:
                return
            if not b:
                return
            with self.lock:
                self.data += b

    def wait_connected(self, timeout=30):
        end = time.time() + timeout
        while self.conn is None and time.time() < end:
            time.sleep(0.1)
        return self.conn is not None

    def send(self, b):
        self.conn.sendall(b)

    def take(self, want_len=None, timeout=10.0, settle=0.7):
        """Waits until want_len bytes arrived (or no more come for `settle` seconds)."""
        end = time.time() + timeout
        last_len, last_change = -1, time.time()
        while time.time() < end:
            with self.lock:
                n = len(self.data)
            if want_len is not None and n >= want_len:
                break
            if n != last_len:
                last_len, last_change = n, time.time()
            elif want_len is None and time.time() - last_change > settle:
                break
            time.sleep(0.05)
        with self.lock:
            out = bytes(self.data)
            self.data.clear()
        return out

    def close(self):
        for s in (self.conn, self.listener):
            if s:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


class Window:
    """vantulr.exe from a private folder, connected to a peer over the raw protocol."""

    def __init__(self, args, settings, peer):
        self.dir = tempfile.mkdtemp(prefix="vt-live-")
        shutil.copy(args.exe, os.path.join(self.dir, "vantulr.exe"))
        lines = ["[Default Settings]", "LocalEdit=1", "LocalEcho=1", "CloseOnExit=2"]
        lines += ["%s=%s" % kv for kv in settings.items()]
        with open(os.path.join(self.dir, "vantulr.ini"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n\r\n")
        env = dict(os.environ, VT_WINE_TIMEOUT="300")
        self.proc = subprocess.Popen(
            [args.wine_exec, os.path.join(self.dir, "vantulr.exe"), "-raw", "127.0.0.1", "-P",
             str(peer.port)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = None
        end = time.time() + 60
        while time.time() < end and self.wid is None:
            out = xdo("search", "--name", "^127\\.0\\.0\\.1 - Vantu Larimon$", check=False).split()
            if out:
                self.wid = out[0]
            else:
                time.sleep(0.3)
        if self.wid is None:
            raise RuntimeError("the terminal window did not appear")
        self.focus()

    def focus(self):
        xdo("windowactivate", "--sync", self.wid, check=False)
        xdo("windowfocus", "--sync", self.wid, check=False)
        time.sleep(0.3)

    def keys(self, *names):
        self.focus()
        xdo("key", "--delay", "60", *names)

    def type(self, text):
        self.focus()
        xdo("type", "--delay", "60", text)

    def finish(self, peer):
        peer.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


failures = []
skipped = []  # (part, why): parts that could not run here


def check(name, got, want):
    if got == want:
        print("ok   %s" % name)
    else:
        print("FAIL %s: got %r, want %r" % (name, got, want))
        failures.append(name)


# X key codes of the keypad (evdev): 1 87, 5 84, + 86, Enter 104.
KEYPAD_CODES = {"1+5": ("87", "86", "84"), "15enter": ("87", "84", "104")}


def keys_default(args):
    peer = Peer()
    w = Window(args, {}, peer)
    try:
        if not peer.wait_connected():
            raise RuntimeError("no connection")
        cases = [
            ("letters", ("type", "ab"), b"ab"),
            ("shifted letter", ("key", "shift+q"), b"Q"),
            ("arrows", ("key", "Up", "Down", "Right", "Left"), b"\x1b[A\x1b[B\x1b[C\x1b[D"),
            ("F1", ("key", "F1"), b"\x1b[11~"),
            ("Backspace", ("key", "BackSpace"), b"\x7f"),
            ("Ctrl+Space", ("key", "ctrl+space"), b"\x00"),
            ("Shift+Tab", ("key", "shift+Tab"), b"\x1b[Z"),
            ("Return", ("key", "Return"), b"\r"),
        ]
        for name, (kind, *what), want in cases:
            if kind == "type":
                w.type(what[0])
            else:
                w.keys(*what)
            check("default " + name, peer.take(len(want)), want)
        # Num Lock on; then the keypad keys by key code, so that xdotool does not press Num
        # Lock around them (which in application mode is the PF1 key).
        w.keys("Num_Lock")
        w.keys(*KEYPAD_CODES["1+5"])
        check("keypad numeric", peer.take(3), b"1+5")
        peer.send(b"\x1b=")  # application keypad
        time.sleep(0.5)
        w.keys(*KEYPAD_CODES["15enter"])
        check("keypad application", peer.take(9), b"\x1bOq\x1bOu\x1bOM")
        peer.send(b"\x1b>")
        time.sleep(0.5)
    finally:
        w.finish(peer)


STYLE_KEYS = {
    0: b"\x1b[11~\x1b[15~\x1b[1~",
    1: b"\x1b[[A\x1b[[E\x1b[1~",
    2: b"\x1bOP\x1b[15~\x1b[1~",
    3: b"\x1b[11~\x1b[15~\x1b[2~",
    4: b"\x1bOP\x1bOT\x1b[1~",
    5: b"\x1b[M\x1b[Q\x1b[H",
    6: b"\x1bOP\x1b[15~\x1b[1~",
}


def keys_styles(args):
    for style, want in STYLE_KEYS.items():
        peer = Peer()
        w = Window(args, {"LinuxFunctionKeys": style}, peer)
        try:
            if not peer.wait_connected():
                raise RuntimeError("no connection")
            w.keys("F1", "F5", "Home")
            check("style %d F1 F5 Home" % style, peer.take(len(want)), want)
        finally:
            w.finish(peer)


def clipboard(args):
    peer = Peer()
    w = Window(args, {"PasteRTF": 1, "CtrlShiftIns": "explicit"}, peer)
    try:
        if not peer.wait_connected():
            raise RuntimeError("no connection")
        peer.send(b"first line\r\nsecond {line}\r\n")
        time.sleep(1.0)
        # The context menu by Ctrl and the right button, then Copy All by its key.
        w.focus()
        xdo("mousemove", "--window", w.wid, "100", "100")
        xdo("keydown", "ctrl")
        xdo("click", "3")
        xdo("keyup", "ctrl")
        time.sleep(0.7)
        xdo("key", "o")
        time.sleep(1.0)
        text = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True).stdout
        check("copy all as text", text.replace(b"\r\n", b"\n").rstrip(b"\n"),
              b"first line\nsecond {line}")
        targets = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                                 capture_output=True, text=True).stdout.split()
        rtf_target = next((t for t in targets if "rtf" in t.lower() or "rich" in t.lower()), None)
        rtf = b""
        if rtf_target:
            rtf = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", rtf_target],
                                 capture_output=True).stdout
        # Line breaks carry the colour words of the cells around them.
        check("copy all as rich text", rtf.startswith(b"{\\rtf1\\ansi") and b"first line" in rtf and
              b"\\par\r\n" in rtf and b"second \\{line\\}" in rtf and rtf.endswith(b"}\0\0"), True)
        peer.take()

        # 1 MiB through the X clipboard and Shift+Insert.
        lines = []
        size = 0
        i = 0
        while size < (1 << 20):
            line = "paste line %06d abcdefghijklmnopqrstuvwxyz" % i
            lines.append(line)
            size += len(line) + 1
            i += 1
        data = ("\n".join(lines) + "\n").encode()
        xclip = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE)
        xclip.communicate(data)
        time.sleep(1.0)
        w.keys("shift+Insert")
        want = data.replace(b"\n", b"\r")
        got = peer.take(len(want), timeout=120)
        check("1 MiB paste length", len(got), len(want))
        check("1 MiB paste intact", got == want, True)
    finally:
        w.finish(peer)


CUPSD_CONF = """Listen {dir}/cups.sock
LogLevel warn
WebInterface No
Browsing No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""

CUPS_FILES_CONF = """ServerRoot {dir}/root
RequestRoot {dir}/spool
CacheDir {dir}/cache
StateDir {dir}/state
TempDir {dir}/tmp
AccessLog {dir}/log/access_log
ErrorLog {dir}/log/error_log
PageLog {dir}/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
"""


class PrintQueue:
    """A private CUPS scheduler with one raw queue whose device is a TCP peer that records.
    Whatever happens, also when the set-up fails, close() stops the scheduler and removes its
    folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vt-cups-")
        self.cupsd = None
        self.device = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        for sub in ("root", "spool", "cache", "state", "tmp", "log"):
            os.makedirs(os.path.join(self.dir, sub))
        with open(os.path.join(self.dir, "root", "cupsd.conf"), "w") as f:
            f.write(CUPSD_CONF.format(dir=self.dir))
        with open(os.path.join(self.dir, "root", "cups-files.conf"), "w") as f:
            f.write(CUPS_FILES_CONF.format(dir=self.dir))
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o777)
        os.chmod(self.dir, 0o777)
        self.socket = os.path.join(self.dir, "cups.sock")
        self.cupsd = subprocess.Popen(
            ["cupsd", "-f", "-c", os.path.join(self.dir, "root", "cupsd.conf"), "-s",
             os.path.join(self.dir, "root", "cups-files.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 20
        while not os.path.exists(self.socket) and time.time() < end:
            if self.cupsd.poll() is not None:
                break
            time.sleep(0.1)
        if not os.path.exists(self.socket):
            raise RuntimeError("the CUPS scheduler did not start")
        self.env = dict(os.environ, CUPS_SERVER=self.socket)
        self.device = Peer()
        self.name = "VantuLive"
        r = subprocess.run(["lpadmin", "-p", self.name, "-E", "-v",
                            "socket://127.0.0.1:%d" % self.device.port, "-m", "raw"],
                           env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError((r.stderr or r.stdout).strip() or "lpadmin failed")

    def close(self):
        if self.device:
            self.device.close()
            self.device = None
        if self.cupsd:
            self.cupsd.terminate()
            try:
                self.cupsd.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.cupsd.kill()
                self.cupsd.wait()
            self.cupsd = None
        shutil.rmtree(self.dir, ignore_errors=True)


# What the printing part needs: the scheduler, its administration tool and the back end of
# socket:// devices (Debian's cups-daemon, cups-client and cups).
CUPS_NEEDS = (("cupsd", lambda: shutil.which("cupsd")), ("lpadmin", lambda: shutil.which("lpadmin")),
              ("CUPS's socket back end", lambda: os.path.exists("/usr/lib/cups/backend/socket")))


def printing(args):
    absent = [name for name, present in CUPS_NEEDS if not present()]
    if absent:
        skipped.append(("printing", ", ".join(absent) + " not installed"))
        return
    q = PrintQueue()
    try:
        os.environ["CUPS_SERVER"] = q.socket
        peer = Peer()
        w = Window(args, {"Printer": q.name}, peer)
        try:
            if not peer.wait_connected():
                raise RuntimeError("no connection")
            body = bytes(range(256)) + b"\x1b[4h line one\r\n\x00\x1b[3i"
            peer.send(b"before\x1b[5i" + body + b"\x1b[4iafter")
            check("printer output", q.device.take(len(body), timeout=60), body)
        finally:
            w.finish(peer)
    finally:
        os.environ.pop("CUPS_SERVER", None)
        q.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-exec", required=True)
    ap.add_argument("--only")
    args = ap.parse_args()
    absent = [tool for tool in ("xdotool", "xclip") if not shutil.which(tool)]
    if absent:
        return missing("window.live", " and ".join(absent) + " not installed")
    groups = {"keys": keys_default, "styles": keys_styles, "clipboard": clipboard, "printing": printing}
    for name, fn in groups.items():
        if args.only and args.only != name:
            continue
        try:
            fn(args)
        except Exception as e:  # a group that cannot run is a failure
            print("FAIL %s: %s" % (name, e))
            failures.append(name)
    if failures:
        return 1
    codes = [missing("window.live." + name, why) for name, why in skipped]
    return codes[0] if codes else 0


if __name__ == "__main__":
    sys.exit(main())
