#!/usr/bin/env python3
"""An HTTP CONNECT proxy that asks for Digest credentials (MD5, qop "auth"), for the proxy tests.

Usage: digest_proxy.py PORT

Its users are o"brien and dom\\user, both with the password "pass"; its realm holds a quote and
a backslash, so every quoted-string of the exchange needs its escapes. A request with valid
credentials opens the tunnel, except for the user stale-forever (password "pass"), who is told
stale=true with a fresh nonce every time. Anything else is answered 407 with a new challenge.
"""
import hashlib
import os
import re
import socket
import sys
import threading

REALM = 'vt "scripted" \\proxy'
USERS = {'o"brien': "pass", "dom\\user": "pass", "stale-forever": "pass"}
TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def parse_params(text):
    """The name=value pairs of a Digest header; values are tokens or quoted-strings."""
    params = {}
    i, n = 0, len(text)
    while i < n:
        while i < n and text[i] in " \t,":
            i += 1
        m = TOKEN.match(text, i)
        if not m:
            break
        name = m.group(0).lower()
        i = m.end()
        while i < n and text[i] in " \t":
            i += 1
        if i >= n or text[i] != "=":
            break
        i += 1
        while i < n and text[i] in " \t":
            i += 1
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            if i >= n:
                break  # no closing quote
            i += 1
            params[name] = "".join(value)
        else:
            m = TOKEN.match(text, i)
            params[name] = m.group(0) if m else ""
            i = m.end() if m else i
    return params


def md5(s):
    return hashlib.md5(s.encode("latin-1")).hexdigest()


def user_of(target, headers, nonces):
    """The user whose credentials the request carries, or None."""
    auth = headers.get("proxy-authorization", "")
    if not auth.lower().startswith("digest "):
        return None
    p = parse_params(auth[7:])
    user = p.get("username")
    if (user not in USERS or p.get("realm") != REALM or p.get("nonce") not in nonces
            or p.get("uri") != target or p.get("qop") != "auth"):
        return None
    ha1 = md5("%s:%s:%s" % (user, REALM, USERS[user]))
    ha2 = md5("CONNECT:" + target)
    want = md5(":".join([ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""), "auth", ha2]))
    return user if p.get("response") == want else None


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(conn):
    nonces = set()
    buf = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            target = lines[0].split()[1]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            user = user_of(target, headers, nonces)
            if user is None or user == "stale-forever":
                nonce = os.urandom(12).hex()
                nonces.add(nonce)
                conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Digest realm=%s, nonce=\"%s\", qop=\"auth\", "
                              "algorithm=MD5%s\r\nContent-Length: 0\r\n\r\n"
                              % (quote(REALM), nonce, ", stale=true" if user else ""))
                             .encode("latin-1"))
                continue
            host, _, port = target.rpartition(":")
            with socket.create_connection((host, int(port))) as far:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if buf:
                    far.sendall(buf)
                back = threading.Thread(target=pump, args=(far, conn), daemon=True)
                back.start()
                pump(conn, far)
                back.join()
            return


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
