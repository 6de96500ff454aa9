#!/usr/bin/env bash
# Runs a test program with socat peers on free loopback ports, named by environment variables:
# VT_PEER_ECHO (echoes), VT_PEER_COUNT (answers with the byte count after end of input),
# VT_PEER_CLOSE (closes at once), VT_PEER_REFUSED (nothing listens); as root, also
# VT_PEER_TELNETD and VT_PEER_RLOGIND (the system's Telnet and Rlogin servers) with the test
# user VT_PEER_USER (password VT_PEER_PASSWORD; Rlogin trusts the local user VT_PEER_LOCALUSER
# from this host), made here when missing and removed again afterwards.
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
export VT_PEER_ECHO VT_PEER_COUNT VT_PEER_CLOSE VT_PEER_REFUSED
ports=("$VT_PEER_ECHO" "$VT_PEER_COUNT" "$VT_PEER_CLOSE")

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

# Wait until the peers listen.
for port in "${ports[@]}"; do
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

"$@"
