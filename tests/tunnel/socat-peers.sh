#!/usr/bin/env bash
# Runs a test program with socat peers on free loopback ports, named by environment variables:
# VT_PEER_SSH (a fake SSH target: greets, then swallows), VT_PEER_ECHO (echoes) and
# VT_PEER_HOLD (holds its port: a listener the stand-in must fail to bind).
# Usage: socat-peers.sh COMMAND ARGS...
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
  # Blocks of at most 4096 bytes, so the echo cannot block itself.
  socat -b 4096 "TCP4-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" "$2" </dev/null >/dev/null 2>&1 &
  pids+=($!)
}

if command -v socat >/dev/null; then
  VT_PEER_SSH=$(free_port); start_peer "$VT_PEER_SSH" "SYSTEM:echo SSH-2.0-fake; cat >/dev/null"
  VT_PEER_ECHO=$(free_port); start_peer "$VT_PEER_ECHO" PIPE
  VT_PEER_HOLD=$(free_port); start_peer "$VT_PEER_HOLD" "SYSTEM:true"
  export VT_PEER_SSH VT_PEER_ECHO VT_PEER_HOLD
  for port in "$VT_PEER_SSH" "$VT_PEER_ECHO" "$VT_PEER_HOLD"; do
    for _ in $(seq 50); do
      python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
      sleep 0.1
    done
  done
fi
"$@"
