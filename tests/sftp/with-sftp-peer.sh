#!/usr/bin/env bash
# Runs a test program with sftp-server behind socat on a free loopback port: VT_PEER_SFTP is
# the port, VT_PEER_SFTP_ROOT the server's starting folder (made afresh, with
# premade/hostile: files of names only the server's side can make). Each connection gets
# a server of its own.
# Usage: with-sftp-peer.sh ROOT COMMAND ARGS...
set -uo pipefail
root=$1; shift
server=/usr/lib/openssh/sftp-server
if [ ! -x "$server" ] || ! command -v socat >/dev/null; then
  exec "$@"  # the program reports the missing peer
fi
rm -rf "$root" && mkdir -p "$root/premade/hostile"
# Names the Windows side cannot make; each holds its own name. "stamp" has their time.
for name in AUX.txt con a:b 'x\y' trail. "$(printf 'c\001')"; do
  printf %s "$name" >"$root/premade/hostile/$name"
done
touch "$root/premade/stamp"
touch -d '2020-01-02 03:04:05 UTC' "$root/premade/stamp" "$root/premade/hostile/"*
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
socat "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$server -e -d $root" \
  </dev/null >/dev/null 2>"$root.socat.log" &
peer=$!
trap 'kill $peer 2>/dev/null; wait $peer 2>/dev/null' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
export VT_PEER_SFTP=$port VT_PEER_SFTP_ROOT=$root
"$@"
