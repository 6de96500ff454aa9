"""Run on the server side of a forwarded session: X clients that present given authorisations to
$DISPLAY (sshd's X11 listener) and report what came back, one JSON object a line:
{"case": NAME, "reply": HEX of everything read until EOF or 3 s}.
The fake XDM-AUTHORIZATION-1 cookie is read with `xauth list $DISPLAY`; authorisations are built
as the XDMCP rules say (cookie, IPv4 address, port, time, six zero bytes; DES-CBC, zero IV, the
7-byte key spread over 8)."""
import json
import os
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES


def display_port():
    disp = os.environ["DISPLAY"]
    number = disp.rsplit(":", 1)[1].split(".")[0]
    return 6000 + int(number)


def fake_xdm_auth():
    out = subprocess.run(["xauth", "list", os.environ["DISPLAY"]], capture_output=True,
                         text=True).stdout.split()
    return bytes.fromhex(out[out.index("XDM-AUTHORIZATION-1") + 1])


def des_key(k7):
    bits = int.from_bytes(k7, "big")
    return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))


def xdm_data(auth, sock, offset):
    ip, port = sock.getsockname()
    plain = auth[:8] + socket.inet_aton(ip) + struct.pack(">HI", port, int(time.time()) + offset)
    plain += bytes(6)
    enc = Cipher(TripleDES(des_key(auth[9:16]) * 3), modes.CBC(bytes(8))).encryptor()
    return enc.update(plain) + enc.finalize()


def setup(name, data):
    pad = lambda b: b + bytes(-len(b) % 4)  # noqa: E731
    return b"l\0" + struct.pack("<HHHH", 11, 0, len(name), len(data)) + b"\0\0" + pad(name) + \
        pad(data)


def exchange(s, msg, pieces, again):
    if pieces:
        for b in msg:
            s.send(bytes([b]))
            time.sleep(0.002)
    else:
        s.send(msg)
    if again:
        time.sleep(0.2)
        s.send(msg)
    s.settimeout(3)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk
        if got[:1] == b"\1":
            # Accepted by the real display: half-close and wait for the far end to close
            # first, so that this address and port can be used again at once.
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
            return got


def run(name, make, pieces=False, again=False, port=0):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    msg, bound = b"", port
    try:
        s.bind(("127.0.0.1", port))
        s.connect(("127.0.0.1", display_port()))
        bound = s.getsockname()[1]
        msg = make(s)
        reply = exchange(s, msg, pieces, again).hex()
    except OSError as e:
        reply = f"error: {e}"
    s.close()
    print(json.dumps({"case": name, "reply": reply}), flush=True)
    return msg, bound


def main():
    auth = fake_xdm_auth()
    run("none", lambda s: setup(b"", b""), again=True)
    run("wrong", lambda s: setup(b"MIT-MAGIC-COOKIE-1", bytes(16)))
    run("pieces", lambda s: setup(b"MIT-MAGIC-COOKIE-1", bytes(16)), pieces=True)
    run("late", lambda s: setup(b"XDM-AUTHORIZATION-1", xdm_data(auth, s, 1201)))
    run("early", lambda s: setup(b"XDM-AUTHORIZATION-1", xdm_data(auth, s, -1201)))
    # The same bytes again from the same address and port.
    msg, port = run("good", lambda s: setup(b"XDM-AUTHORIZATION-1", xdm_data(auth, s, 0)))
    run("replay", lambda s: msg, port=port)


if __name__ == "__main__":
    sys.exit(main())
