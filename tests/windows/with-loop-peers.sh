#!/usr/bin/env bash
# Runs the event-loop tests with socat peers on free loopback ports: VT_PEER_ECHO echoes,
# VT_PEER_BYE writes a line and closes, VT_PEER_REFUSED has nothing listening. Each peer
# serves any number of connections.
# Usage: with-loop-peers.sh COMMAND ARGS...
set -uo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
if ! command -v socat >/dev/null; then
  exec "$@"  # the program reports the missing peer
fi
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null' EXIT

VT_PEER_ECHO=$(free_port)
socat -T 60 "TCP4-LISTEN:$VT_PEER_ECHO,bind=127.0.0.1,reuseaddr,fork" PIPE </dev/null >/dev/null 2>&1 &
pids+=($!)
VT_PEER_BYE=$(free_port)
socat -T 60 "TCP4-LISTEN:$VT_PEER_BYE,bind=127.0.0.1,reuseaddr,fork" "SYSTEM:echo bye" \
  </dev/null >/dev/null 2>&1 &
pids+=($!)
VT_PEER_REFUSED=$(free_port)
export VT_PEER_ECHO VT_PEER_BYE VT_PEER_REFUSED

for port in "$VT_PEER_ECHO" "$VT_PEER_BYE"; do
  for _ in $(seq 50); do
    python3 -c "import socket,sys; s=socket.socket(); s.bind(('127.0.0.1',$port))" 2>/dev/null || break
    sleep 0.1
  done
done
"$@"
