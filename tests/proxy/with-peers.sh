#!/usr/bin/env bash
# Runs a test program with socat peers on free loopback ports, named by environment variables:
# VT_PEER_ECHO (echoes), VT_PEER_COUNT (answers with the byte count after end of input),
# VT_PEER_CLOSE (closes at once), VT_PEER_REFUSED (nothing listens), VT_PEER_URGENT (stops
# reading, then reports where the urgent mark fell: urgent_peer.py), VT_PEER_DIGEST_PROXY (an
# HTTP proxy asking for Digest, with a quote in a user name and its realm: digest_proxy.py);
# as root, also
# VT_PEER_TELNETD and VT_PEER_RLOGIND (the system's Telnet and Rlogin servers) with the test
# user VT_PEER_USER (password VT_PEER_PASSWORD; Rlogin trusts the local user VT_PEER_LOCALUSER
# from this host), made here when missing and removed again afterwards; and proxies where their
# programs are installed: VT_PEER_HTTP and VT_PEER_HTTP_AUTH (tinyproxy, open and with Basic
# user "user" password "pass"), VT_PEER_SOCKS5 and VT_PEER_SOCKS5_AUTH (microsocks, likewise),
# VT_PEER_SOCKS (dante-server, SOCKS 4 and 5 without authentication), VT_PEER_SOCKS_AUTH (dante
# asking for the test user's name and password), VT_PEER_SQUID_BASIC and
# VT_PEER_SQUID_DIGEST (squid asking for user "user" password "pass"); as root with ssh and sshd,
# VT_PEER_SOCKS_SSH (OpenSSH's dynamic forwarding: SOCKS 4, 4A and 5).
# Usage: with-peers.sh COMMAND ARGS...
set -uo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

pids=()
made_user=""
links=()
ptydir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for l in "${links[@]}"; do rm -f "$l"; done
  [ -n "$ptydir" ] && rm -rf "$ptydir"
  if [ -n "$made_user" ]; then
    userdel -f -r "$made_user" >/dev/null 2>&1
  fi
}
trap cleanup EXIT

start_peer() {  # port, socat right-hand address
  # Blocks of at most 4096 bytes: a pipe that select calls writable then takes a whole block,
  # so the echo cannot block itself.
  socat -b 4096 -T 30 "TCP4-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" "$2" </dev/null >/dev/null 2>&1 &
  pids+=($!)
}

VT_PEER_ECHO=$(free_port); start_peer "$VT_PEER_ECHO" PIPE
VT_PEER_COUNT=$(free_port); start_peer "$VT_PEER_COUNT" "SYSTEM:wc -c"
VT_PEER_CLOSE=$(free_port); start_peer "$VT_PEER_CLOSE" "SYSTEM:true"
VT_PEER_REFUSED=$(free_port)
VT_PEER_URGENT=$(free_port)
python3 "$(dirname "$0")/urgent_peer.py" "$VT_PEER_URGENT" </dev/null >/dev/null 2>&1 &
pids+=($!)
VT_PEER_DIGEST_PROXY=$(free_port)
python3 "$(dirname "$0")/digest_proxy.py" "$VT_PEER_DIGEST_PROXY" </dev/null >/dev/null 2>&1 &
pids+=($!)
export VT_PEER_ECHO VT_PEER_COUNT VT_PEER_CLOSE VT_PEER_REFUSED VT_PEER_URGENT VT_PEER_DIGEST_PROXY
ports=("$VT_PEER_ECHO" "$VT_PEER_COUNT" "$VT_PEER_CLOSE" "$VT_PEER_URGENT" "$VT_PEER_DIGEST_PROXY")

# The login servers are inetd-style: socat hands each one the accepted socket itself.
if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/telnetd ] && [ -x /usr/sbin/in.rlogind ]; then
  VT_PEER_USER=vtpeeruser
  VT_PEER_PASSWORD=Vt-peer-pw1
  VT_PEER_LOCALUSER=vtlocal
  if ! id "$VT_PEER_USER" >/dev/null 2>&1; then
    useradd -m -s /bin/sh "$VT_PEER_USER" && made_user=$VT_PEER_USER
  fi
  echo "$VT_PEER_USER:$VT_PEER_PASSWORD" | chpasswd
  home=$(getent passwd "$VT_PEER_USER" | cut -d: -f6)
  printf 'localhost %s\n127.0.0.1 %s\n' "$VT_PEER_LOCALUSER" "$VT_PEER_LOCALUSER" >"$home/.rhosts"
  chown "$VT_PEER_USER" "$home/.rhosts"
  chmod 600 "$home/.rhosts"
  VT_PEER_TELNETD=$(free_port); start_peer "$VT_PEER_TELNETD" "EXEC:/usr/sbin/telnetd,nofork"
  VT_PEER_RLOGIND=$(free_port); start_peer "$VT_PEER_RLOGIND" "EXEC:/usr/sbin/in.rlogind,nofork"
  export VT_PEER_USER VT_PEER_PASSWORD VT_PEER_LOCALUSER VT_PEER_TELNETD VT_PEER_RLOGIND
  ports+=("$VT_PEER_TELNETD" "$VT_PEER_RLOGIND")
fi

# A serial line for Wine: a socat pty pair whose two ends are the prefix's COM7 and COM8
# (VT_PEER_SERIAL and VT_PEER_SERIAL_OTHER). Only when the first argument runs Wine programs.
if [ "$(basename "$1")" = wine-exec ]; then
  prefix=${VT_WINEPREFIX:-$(cd "$(dirname "$1")/.." && pwd)/build/wineprefix}
  [ -d "$prefix/dosdevices" ] || "$1" cmd /c exit >/dev/null 2>&1
  if [ -d "$prefix/dosdevices" ]; then
    ptydir=$(mktemp -d)
    socat pty,raw,echo=0,link="$ptydir/a" pty,raw,echo=0,link="$ptydir/b" </dev/null >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do
      [ -e "$ptydir/a" ] && [ -e "$ptydir/b" ] && break
      sleep 0.1
    done
    ln -sfn "$ptydir/a" "$prefix/dosdevices/com7" && links+=("$prefix/dosdevices/com7")
    ln -sfn "$ptydir/b" "$prefix/dosdevices/com8" && links+=("$prefix/dosdevices/com8")
    export VT_PEER_SERIAL=COM7 VT_PEER_SERIAL_OTHER=COM8
  fi
fi

tmp=$(mktemp -d)
trap 'cleanup; rm -rf "$tmp"' EXIT
if command -v microsocks >/dev/null; then
  VT_PEER_SOCKS5=$(free_port)
  microsocks -i 127.0.0.1 -p "$VT_PEER_SOCKS5" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  VT_PEER_SOCKS5_AUTH=$(free_port)
  microsocks -i 127.0.0.1 -p "$VT_PEER_SOCKS5_AUTH" -u user -P pass </dev/null >/dev/null 2>&1 &
  pids+=($!)
  export VT_PEER_SOCKS5 VT_PEER_SOCKS5_AUTH
  ports+=("$VT_PEER_SOCKS5" "$VT_PEER_SOCKS5_AUTH")
fi
if command -v tinyproxy >/dev/null; then
  start_tinyproxy() {  # port, extra configuration line
    printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Critical\n%s\n' \
      "$1" "$2" >"$tmp/tinyproxy-$1.conf"
    if [ "$(id -u)" = 0 ]; then
      printf 'User nobody\nGroup nogroup\n' >>"$tmp/tinyproxy-$1.conf"
    fi
    tinyproxy -d -c "$tmp/tinyproxy-$1.conf" </dev/null >/dev/null 2>&1 &
    pids+=($!)
  }
  VT_PEER_HTTP=$(free_port); start_tinyproxy "$VT_PEER_HTTP" ""
  VT_PEER_HTTP_AUTH=$(free_port); start_tinyproxy "$VT_PEER_HTTP_AUTH" "BasicAuth user pass"
  export VT_PEER_HTTP VT_PEER_HTTP_AUTH
  ports+=("$VT_PEER_HTTP" "$VT_PEER_HTTP_AUTH")
fi
if command -v danted >/dev/null; then
  VT_PEER_SOCKS=$(free_port)
  unprivileged=$(id -un)
  [ "$(id -u)" = 0 ] && unprivileged=nobody
  printf '%s\n' "logoutput: /dev/null" "internal: 127.0.0.1 port = $VT_PEER_SOCKS" \
    "external: 127.0.0.1" "clientmethod: none" "socksmethod: none" \
    "user.privileged: $(id -un)" "user.unprivileged: $unprivileged" \
    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }" \
    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }" >"$tmp/danted.conf"
  danted -f "$tmp/danted.conf" -N 1 </dev/null >/dev/null 2>&1 &
  pids+=($!)
  export VT_PEER_SOCKS
  ports+=("$VT_PEER_SOCKS")
  # With user names and passwords, checked against the system's accounts (the test user).
  if [ -n "${VT_PEER_USER:-}" ]; then
    VT_PEER_SOCKS_AUTH=$(free_port)
    printf '%s\n' "logoutput: /dev/null" "internal: 127.0.0.1 port = $VT_PEER_SOCKS_AUTH" \
      "external: 127.0.0.1" "clientmethod: none" "socksmethod: username" \
      "user.privileged: $(id -un)" "user.unprivileged: $unprivileged" \
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }" \
      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }" >"$tmp/danted-auth.conf"
    danted -f "$tmp/danted-auth.conf" -N 1 </dev/null >/dev/null 2>&1 &
    pids+=($!)
    export VT_PEER_SOCKS_AUTH
    ports+=("$VT_PEER_SOCKS_AUTH")
  fi
fi
# OpenSSH's client with dynamic forwarding serves SOCKS 4, 4A and 5 (VT_PEER_SOCKS_SSH): it logs
# in by key as the test user to an sshd of its own on loopback and opens the forwarded
# connections there, which looks the names of 4A requests up.
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
if [ -n "${VT_PEER_USER:-}" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null &&
   [ -x "$sshd_bin" ]; then
  chmod 755 "$tmp"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh_host_key" </dev/null >/dev/null 2>&1
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh_user_key" </dev/null >/dev/null 2>&1
  cp "$tmp/ssh_user_key.pub" "$tmp/authorized_keys"
  chmod 644 "$tmp/authorized_keys"
  sshd_port=$(free_port)
  printf '%s\n' "Port $sshd_port" "ListenAddress 127.0.0.1" "HostKey $tmp/ssh_host_key" \
    "AuthorizedKeysFile $tmp/authorized_keys" "AllowUsers $VT_PEER_USER" "PidFile none" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" \
    "StrictModes no" "AllowTcpForwarding yes" >"$tmp/sshd_config"
  mkdir -p /run/sshd  # the privilege-separation directory
  "$sshd_bin" -D -e -f "$tmp/sshd_config" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break
    sleep 0.1
  done
  VT_PEER_SOCKS_SSH=$(free_port)
  ssh -N -F /dev/null -i "$tmp/ssh_user_key" -p "$sshd_port" -D "127.0.0.1:$VT_PEER_SOCKS_SSH" \
    -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -o LogLevel=ERROR "$VT_PEER_USER@127.0.0.1" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  export VT_PEER_SOCKS_SSH
  ports+=("$VT_PEER_SOCKS_SSH")
fi
if [ -x /usr/sbin/squid ] && [ -x /usr/lib/squid/digest_file_auth ]; then
  chmod 755 "$tmp"
  printf 'user:pass\n' >"$tmp/digest.pw"
  printf 'user:%s\n' "$(openssl passwd -apr1 pass)" >"$tmp/basic.pw"
  chmod 644 "$tmp/digest.pw" "$tmp/basic.pw"
  start_squid() {  # port, scheme, helper and its arguments
    local port=$1 scheme=$2; shift 2
    printf '%s\n' "http_port 127.0.0.1:$port" "pid_filename none" "cache_log /dev/null" \
      "access_log none" "cache deny all" "shutdown_lifetime 0 seconds" \
      "auth_param $scheme program $*" "auth_param $scheme realm vt" \
      "acl authed proxy_auth REQUIRED" "http_access allow authed" "http_access deny all" \
      >"$tmp/squid-$port.conf"
    /usr/sbin/squid -N -f "$tmp/squid-$port.conf" </dev/null >/dev/null 2>&1 &
    pids+=($!)
  }
  VT_PEER_SQUID_BASIC=$(free_port)
  start_squid "$VT_PEER_SQUID_BASIC" basic /usr/lib/squid/basic_ncsa_auth "$tmp/basic.pw"
  VT_PEER_SQUID_DIGEST=$(free_port)
  start_squid "$VT_PEER_SQUID_DIGEST" digest /usr/lib/squid/digest_file_auth "$tmp/digest.pw"
  export VT_PEER_SQUID_BASIC VT_PEER_SQUID_DIGEST
  ports+=("$VT_PEER_SQUID_BASIC" "$VT_PEER_SQUID_DIGEST")
fi

# Wait until the peers listen.
for port in "${ports[@]}"; do
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

"$@"
