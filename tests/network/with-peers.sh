#!/usr/bin/env bash
# Runs a test program with socat peers on free loopback ports, named by environment variables:
# VT_PEER_ECHO (echoes), VT_PEER_COUNT (answers with the byte count after end of input),
# VT_PEER_CLOSE (closes at once), VT_PEER_REFUSED (nothing listens).
# Usage: with-peers.sh COMMAND ARGS...
set -uo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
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

# Wait until the peers listen.
for port in "$VT_PEER_ECHO" "$VT_PEER_COUNT" "$VT_PEER_CLOSE"; do
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

"$@"
