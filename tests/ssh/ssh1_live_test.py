"""Live checks of SSH-1 login and sessions (ssh_run -1) against the stand-in SSH-1 server
(peers/ssh1_server.py), which records every packet it receives.
Usage: ssh1_live_test.py SSH_RUN"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import live_test  # noqa: E402
from forward_live_test import echo_server  # noqa: E402
from live_test import Skip, check, events, fatals, sshd_fixture  # noqa: E402

SSH_RUN = sys.argv[1]
SERVER = os.path.join(HERE, "peers", "ssh1_server.py")
KEYGEN = os.path.join(HERE, "keygen", "write_vkf.py")
PYTHON = "/usr/bin/python3"
IGNORE, PASSWORD, TIS_RESPONSE, CCARD_RESPONSE = 32, 9, 41, 72


def need_python_crypto():
    r = subprocess.run([PYTHON, "-c", "import cryptography"], capture_output=True)
    if r.returncode != 0:
        raise Skip("python3-cryptography is not installed")


class Run:
    """One stand-in server scenario and one ssh_run against it."""

    def __init__(self, server_args=(), opts=(), args=(), password="pass5", answers=None,
                 data=None, timeout=10, agent=None, during=None, extra_env=None):
        need_python_crypto()
        self.dir = tempfile.mkdtemp(prefix="vtssh1-")
        port_file = os.path.join(self.dir, "port")
        self.record_file = os.path.join(self.dir, "record")
        fp_file = os.path.join(self.dir, "fingerprint")
        server = subprocess.Popen([PYTHON, SERVER, "--port-file", port_file, "--record",
                                   self.record_file, "--password", password, "--fingerprint-file",
                                   fp_file] + list(server_args))
        try:
            for _ in range(200):
                if os.path.exists(port_file) or server.poll() is not None:
                    break
                time.sleep(0.02)
            check(os.path.exists(port_file), "the stand-in server did not start")
            port = open(port_file).read()
            cmd = [SSH_RUN, "-1", "--host", "127.0.0.1", "--port", port, "--user", "vtuser",
                   "--hostkey", "once", "--timeout", str(timeout)]
            if answers is not None:
                answers_file = os.path.join(self.dir, "answers")
                with open(answers_file, "w") as f:
                    f.write("".join(a + "\n" for a in answers))
                cmd += ["--answers", answers_file]
            for o in opts:
                cmd += ["-o", o]
            cmd += [a.replace("@DIR@", self.dir) for a in args]
            if data is not None:
                cmd += ["--stdin", "yes"]
            env = dict(os.environ)
            env.pop("SSH_AUTH_SOCK", None)
            if agent:
                env["SSH_AUTH_SOCK"] = agent
            env.update(extra_env or {})
            client = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env)
            try:
                if during:
                    during()
                out, err = client.communicate(data, timeout=timeout + 20)
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
        finally:
            try:
                server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.code, self.out = client.returncode, out
        self.err = err.decode(errors="replace")
        check("ERROR: AddressSanitizer" not in self.err and "runtime error" not in self.err,
              "sanitizer report: " + self.err[-2000:])
        self.events = events(self.err)
        self.fingerprint = open(fp_file).read()
        self.fatals = fatals(self.err)
        self.packets = [json.loads(l) for l in open(self.record_file)]
        errors = [p["error"] for p in self.packets if "error" in p]
        self.server_error = errors[0] if errors else None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def received(self, *types):
        """(type, payload bytes) of the packets the server got, of the given types."""
        return [(p["type"], bytes.fromhex(p["payload"])) for p in self.packets
                if "type" in p and (not types or p["type"] in types)]

    def why(self):
        return f"exit {self.code}, server {self.server_error}: {self.err[-1500:]}"


def run(*a, **k):
    r = Run(*a, **k)
    r.cleanup()
    return r


def string_len(payload):
    return struct.unpack(">I", payload[:4])[0]


def case_password_camouflage():
    """The password among IGNOREs of every length from bottom to top, then a session that ends
    with its exit status."""
    for pw, lengths in [("abcde", range(0, 16)), ("p" * 21, range(16, 24))]:
        r = run(["--command-out", "hello\r\n", "--exit-status", "3"], password=pw, answers=[pw])
        check(r.code == 3 and r.out == b"hello\r\n", r.why())
        got = r.received(IGNORE, PASSWORD)
        check([string_len(p) for _, p in got] == list(lengths), f"lengths {got}")
        real = [i for i, (t, _) in enumerate(got) if t == PASSWORD]
        check(real == [len(pw) - lengths[0]], f"the password is packet {real}")
        check(got[real[0]][1][4:] == pw.encode(), "password bytes")
        check("Sending password with camouflage packets" in r.events, r.why())
        for want in ["Server sent command exit status 3", "Session finished"]:
            check(any(want in e for e in r.events + r.fatals), f"no {want!r}: {r.why()}")
        check(r.received(33), "no EXIT_CONFIRMATION")
        check("      1536 " + r.fingerprint in r.events, f"fingerprint {r.fingerprint}: {r.why()}")


def case_password_bug_forms():
    """Servers with the ignore bug get a length-padded password and no IGNORE at all; those that
    need a plain password get it plain."""
    pw = "secret-word"
    r = run(["--version", "1.2.18", "--command-out", "ok"], password=pw, answers=[pw],
            args=["--special-after", "Sent password=2"])
    check(r.code == 0, r.why())
    check("We believe remote version has SSH-1 ignore bug" in r.events, r.why())
    check("Sending length-padded password" in r.events, r.why())
    check(not r.received(IGNORE), "an IGNORE went to a server with the ignore bug")
    (_, p), = r.received(PASSWORD)
    n = string_len(p)
    check(n % 64 == 0 and p[4:4 + len(pw) + 1] == pw.encode() + b"\0", f"padded form {p!r}")

    r = run(["--version", "OSU_1.4alpha3", "--command-out", "ok"], password=pw, answers=[pw])
    check(r.code == 0, r.why())
    check("Sending unpadded password" in r.events, r.why())
    (_, p), = r.received(PASSWORD)
    check(p == struct.pack(">I", len(pw)) + pw.encode(), f"plain form {p!r}")


def case_password_not_logged():
    pw = "Zq7pw-nowhere"
    r = Run(["--command-out", "ok"], password=pw, answers=["wrong-one", pw],
            args=["--packet-log", "@DIR@/packets.log"])
    try:
        check(r.code == 0, r.why())
        check("Authentication refused" in r.events, r.why())
        log = open(os.path.join(r.dir, "packets.log"), "rb").read()
        check(b"SSH1_CMSG_AUTH_PASSWORD" in log, "no password packet in the log")
        for secret in (pw, "wrong-one"):
            check(secret.encode() not in log, f"{secret} is in the packet log")
            check(secret.encode().hex() not in log.decode(errors="replace").replace(" ", ""),
                  f"{secret} is in the packet log as hex")
    finally:
        r.cleanup()


def case_cipher_table():
    rows = [
        # server ciphers, client Cipher setting, event or fatal, weak question asked, AES skipped
        ("3", None, "Using 3DES encryption", False, True),
        ("6", None, "Using Blowfish encryption", True, True),
        ("2", None, "Using single-DES encryption", True, True),
        ("3,6", "blowfish,3des,WARN,aes,des,arcfour,chacha20,aesgcm", "Using Blowfish encryption",
         False, False),
        ("3", "aes,WARN,3des,des,blowfish,arcfour,chacha20,aesgcm", "Using 3DES encryption", True,
         True),
        ("1", None, "Server violates SSH-1 protocol by not supporting 3DES encryption", False,
         True),
    ]
    for i, (ciphers, pref, want, asked, aes) in enumerate(rows):
        opts = [f"Cipher={pref}"] if pref else []
        # Either key may be the smaller, which encrypts first.
        order = ["--large-server-key"] if i % 2 else []
        r = run(["--ciphers", ciphers, "--command-out", "ok"] + order, opts=opts,
                answers=["pass5"])
        seen = r.events + r.fatals
        check(want in seen, f"{ciphers} {pref}: no {want!r}: {r.why()}")
        check(("question: weak:" in r.err) == asked, f"{ciphers} {pref}: question {asked}")
        if want.startswith("Using"):
            check(r.code == 0 and r.out == b"ok", f"{ciphers}: {r.why()}")
        check(("AES not supported in SSH-1, skipping" in r.events) == aes, f"{ciphers}: AES")


def case_challenge_methods():
    for flag, text, head, prompt in [
            ("--tis", "Enter TIS code", "-- TIS authentication challenge from server:",
             "TIS authentication response: "),
            ("--ccard", "Card says 42\n", "-- CryptoCard authentication challenge from server:",
             "CryptoCard authentication response: ")]:
        auth = "5" if flag == "--tis" else "16"
        r = Run([flag, text, "--auths", auth, "--command-out", "ok"], opts=["AuthTIS=1"],
                answers=["nope-Qx", "pass5"], args=["--packet-log", "@DIR@/packets.log"])
        log = open(os.path.join(r.dir, "packets.log"), "rb").read()
        r.cleanup()
        check(r.code == 0 and r.out == b"ok", f"{flag}: {r.why()}")
        check(b"nope-Qx" not in log and b"6e 6f 70 65" not in log, f"{flag}: response logged")
        check(f"prompt: " in r.err and prompt in r.err, f"{flag}: {r.why()}")
        inst = [l for l in r.err.splitlines() if l.startswith("instruction: ")]
        check(len(inst) == 2 and inst[0].startswith("instruction: " + head), f"{flag}: {inst}")
        shown = text + ("" if text.endswith("\n") else "\r\n") + "-- End of"
        check(shown in r.err, f"{flag}: challenge text")
        t = TIS_RESPONSE if flag == "--tis" else CCARD_RESPONSE
        got = [p[4:] for _, p in r.received(t)]
        check(got == [b"nope-Qx", b"pass5"], f"{flag}: responses {got}")


def case_trivial_auth_refused():
    r = run(["--user-success"], opts=["SshNoTrivialAuth=1"])
    want = "Authentication was trivial! Abandoning session as specified in configuration."
    check(want in r.fatals, r.why())
    r = run(["--user-success", "--command-out", "ok"])
    check(r.code == 0 and r.out == b"ok", r.why())


def case_compression():
    r = run(["--command-out", "compressed fine"], opts=["Compression=1"], answers=["pass5"])
    check(r.code == 0 and r.out == b"compressed fine", r.why())
    check("Started zlib (RFC1950) compression" in r.events, r.why())
    check([p for _, p in r.received(37)] == [struct.pack(">I", 6)], "compression level")
    r = run(["--refuse-compression", "--command-out", "ok"], opts=["Compression=1"],
            answers=["pass5"])
    check(r.code == 0 and b"ok" in r.out, r.why())
    check("Server refused to enable compression" in r.events, r.why())
    check("Server refused to compress\r\n" in r.err, r.why())


def case_bad_server_keys_and_lengths():
    r = run(["--even-modulus"])
    check(r.fatals == ["SSH-1 public keys were badly formatted"], r.why())
    for n in (4, 262145):
        r = run(["--bad-length", str(n)], answers=["pass5"])
        want = "Out-of-range packet length from remote suggests data stream corruption"
        check(r.fatals == [want], f"{n}: {r.why()}")


def case_crc_compensation_detector():
    """Cipher blocks whose CRC terms cancel are an attack; merely repeated blocks pass the
    detector and fail only the CRC."""
    for kind, want in [("attack", "Network attack (CRC compensation) detected!"),
                       ("benign", "Incorrect CRC received on packet")]:
        r = run(["--crcda", kind], answers=["pass5"])
        check(r.fatals == [want], f"{kind}: {r.why()}")


def case_key_file():
    """An encrypted SSH-1 key logs in after a wrong passphrase; the server checks the response
    against the public key."""
    d = tempfile.mkdtemp(prefix="vtssh1key-")
    try:
        subprocess.run([PYTHON, KEYGEN, "ssh1", os.path.join(d, "k"), "--passphrase", "right"],
                       check=True)
        r = run(["--auths", "2,3", "--rsa-pub", os.path.join(d, "k.pub"), "--command-out", "ok"],
                args=["--key", os.path.join(d, "k.3des.key")], answers=["wrong", "right"])
        check(r.code == 0 and r.out == b"ok", r.why())
        check("Wrong passphrase.\r\n" in r.err, r.why())
        check('prompt: SSH key passphrase: Passphrase for key "ssh1 key": ' in r.err, r.why())
        check(not r.received(PASSWORD), "a password was sent")
        # A key the server does not know: refused, then the password.
        r = run(["--auths", "2,3", "--command-out", "ok"],
                args=["--key", os.path.join(d, "k.plain.key")], answers=["pass5"])
        check(r.code == 0 and "Server refused our public key.\r\n" in r.err, r.why())
    finally:
        shutil.rmtree(d, ignore_errors=True)


def case_agent_keys():
    """The SSH-1 agent answers the server's challenge; with a public-only key file the agent
    lacks, no agent key is offered; a forwarded agent channel reaches the agent."""
    d = tempfile.mkdtemp(prefix="vtssh1agent-")
    sock, pub = os.path.join(d, "agent.sock"), os.path.join(d, "agent.pub")
    agent = subprocess.Popen([PYTHON, os.path.join(HERE, "peers", "ssh1_agent.py"), "--socket",
                              sock, "--pub", pub])
    try:
        for _ in range(250):
            if os.path.exists(pub) or agent.poll() is not None:
                break
            time.sleep(0.02)
        check(os.path.exists(pub), "the SSH-1 agent did not start")
        r = run(["--auths", "2,3", "--rsa-pub", pub, "--command-out", "ok"], agent=sock)
        check(r.code == 0 and r.out == b"ok", r.why())
        for want in ["Mavrent is running. Requesting keys.", "Mavrent has 1 SSH-1 keys",
                     "Trying Mavrent key #0", "Received RSA challenge", "Mavrent's response accepted"]:
            check(want in r.events, f"no {want!r}: {r.why()}")
        check(not r.received(PASSWORD), "a password was sent")

        subprocess.run([PYTHON, KEYGEN, "ssh1", os.path.join(d, "other"), "--passphrase", "x"],
                       check=True)
        r = run(["--auths", "2,3", "--rsa-pub", pub, "--command-out", "ok"], agent=sock,
                args=["--key", os.path.join(d, "other.pub")], answers=["pass5"])
        check(r.code == 0, r.why())
        check("Key file contains public key only" in r.events, r.why())
        check("Configured key file not in Mavrent" in r.events, r.why())
        check(not r.received(6), "an RSA key was offered")
        check(r.received(PASSWORD), "no password")

        # Agent forwarding: the server's agent channel reaches the same agent.
        r = run(["--agent-open", "--command-out", "ok"], agent=sock, args=["-A"],
                answers=["pass5"])
        check(r.code == 0, r.why())
        check(r.received(30), "no agent forwarding request")
        replies = [p for p in r.packets if "agent_reply_type" in p]
        check(len(replies) == 1 and replies[0]["agent_reply_type"] == 2, f"{replies}: {r.why()}")

        # Message by message (no agent stream to be had): a request announcing 262141 bytes
        # gets the failure and the channel's close; the request after it goes unanswered.
        r = run(["--agent-open", "--agent-oversized", "--command-out", "ok"], agent=sock,
                args=["-A"], answers=["pass5"], extra_env={"VT_AGENT_MESSAGES": "1"})
        check(r.code == 0 and r.out == b"ok" and not r.fatals, r.why())
        streams = [p["agent_stream"] for p in r.packets if "agent_stream" in p]
        check(streams == ["0000000105"], f"agent channel brought {streams}: {r.why()}")
        check("Agent-forwarding connection closed" in r.events, r.why())
    finally:
        agent.kill()
        agent.wait()
        shutil.rmtree(d, ignore_errors=True)


def echo_through_when_listening(port, data):
    """Sends data through the forwarded port once it listens, and checks the echo."""
    for _ in range(250):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            break
        except OSError:
            time.sleep(0.02)
    else:
        raise AssertionError(f"port {port} never listened")
    with s:
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    check(got == data, f"echo through {port}: {len(got)} of {len(data)} bytes")


def case_port_forwarding():
    """-L through our PORT_OPEN to a socat echo behind the server; -R opened by the server,
    connected to the echo, and refused once a reconfiguration removed it."""
    with echo_server() as echo:
        lport = sshd_fixture.free_port()
        data = b"through SSH-1\n" * 500
        r = run(["--serve-channels", "1", "--command-out", "ok"], answers=["pass5"],
                args=["-L", f"{lport}:127.0.0.1:{echo}"],
                during=lambda: echo_through_when_listening(lport, data))
        check(r.code == 0, r.why())
        check(any(e.startswith(f"Opening connection to 127.0.0.1:{echo} for ") for e in r.events),
              r.why())

        rport = sshd_fixture.free_port()
        r = run(["--open-forwards", "--command-out", "ok"], answers=["pass5"],
                args=["-R", f"{rport}:127.0.0.1:{echo}", "--reconfig-after",
                      "Forwarded port opened successfully=PortForwardings="])
        check(r.code == 0, r.why())
        notes = [p for p in r.packets if "forward_open" in p or "forward_echo" in p]
        check(notes == [{"forward_open": "confirmed"}, {"forward_echo": "ping\n"},
                        {"forward_open": "refused"}], f"{notes}: {r.why()}")
        for want in [f"Received remote port open request for 127.0.0.1:{echo}",
                     f"Rejected remote port open request for 127.0.0.1:{echo}"]:
            check(want in r.events, f"no {want!r}: {r.why()}")
        check(any(e.startswith("Cancelling remote port forwarding") for e in r.events), r.why())


def case_x11_forwarding():
    """The server's X11 channel, set up with the fake cookie it was given, reaches a private
    Xvfb through the client's real cookie; the packet log hides the cookie."""
    sys.path.insert(0, os.path.join(HERE, "fixtures"))
    from xvfb import Xvfb
    with Xvfb() as x:
        r = Run(["--x11-open", "--command-out", "ok"], opts=x.opts(1), answers=["pass5"],
                args=["-X", "--packet-log", "@DIR@/packets.log"])
        log = open(os.path.join(r.dir, "packets.log"), "rb").read()
        r.cleanup()
        check(r.code == 0, r.why())
        req = [p for p in r.packets if "x11_request" in p]
        check(len(req) == 1 and req[0]["x11_request"] == "MIT-MAGIC-COOKIE-1" and
              req[0]["screen"] == 0, f"{req}")
        # The fake cookie is blanked in the packet log, in text and as hex.
        cookie = req[0]["cookie"].encode()
        check(b"SSH1_CMSG_X11_REQUEST_FORWARDING" in log, "no X11 request in the log")
        check(cookie not in log and cookie[:8].hex().encode() not in log.replace(b" ", b""),
              "the fake cookie is in the packet log")
        check("Opened X11 forward channel" in r.events, r.why())
        replies = [p["x11_reply_status"] for p in r.packets if "x11_reply_status" in p]
        check(replies == [1], f"X11 set-up replies {replies}: {r.why()}")


def case_session_shell_and_input():
    """A real shell in a pty: input of 1,300 bytes goes as 512, 512 and 276."""
    data = b"a" * 1299 + b"\n"
    r = run(["--shell"], opts=["RemoteCommand=head -c 1300 >/dev/null; echo done; exit 7"],
            answers=["pass5"], data=data)
    check(r.code == 7, r.why())
    check(b"done" in r.out, r.why())
    sizes = [string_len(p) for _, p in r.received(16)]
    check(sizes[:3] == [512, 512, 276], f"STDIN_DATA sizes {sizes}")
    kinds = [t for t, _ in r.received(10, 12, 13)]
    check(kinds == [10, 13], f"pty then the command: {kinds}")


def case_protocol_violations():
    r = run(["--stray-closeconf"], answers=["pass5"])
    want = "Received SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION for nonexistent channel 256"
    check(any(want in f for f in r.fatals), r.why())


if __name__ == "__main__":
    sys.exit(live_test.main(globals()))
