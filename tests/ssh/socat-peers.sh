#!/usr/bin/env bash
# Runs a test program with Debian's ssh-agent holding an Ed25519 and an RSA key, reachable over
# loopback TCP through socat (each connection one agent connection). Sets VT_AGENT_RELAY (the
# port) and VT_AGENT_DIR (the folder of the keys' .pub files).
# Usage: socat-peers.sh COMMAND ARGS...
set -uo pipefail

dir=$(mktemp -d /tmp/vt-agent-peer-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

if command -v ssh-agent >/dev/null && command -v socat >/dev/null; then
  ssh-agent -D -a "$dir/agent.sock" >/dev/null 2>&1 &
  pids+=($!)
  ssh-keygen -q -t ed25519 -N '' -C ed-key -f "$dir/ed" >/dev/null
  ssh-keygen -q -t rsa -b 2048 -N '' -C rsa-key -f "$dir/rsa" >/dev/null
  for _ in $(seq 50); do [ -S "$dir/agent.sock" ] && break; sleep 0.1; done
  SSH_AUTH_SOCK=$dir/agent.sock ssh-add "$dir/ed" "$dir/rsa" >/dev/null 2>&1
  VT_AGENT_RELAY=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  socat "TCP4-LISTEN:$VT_AGENT_RELAY,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$dir/agent.sock" \
    </dev/null >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$VT_AGENT_RELAY),1)" 2>/dev/null && break
    sleep 0.1
  done
  export VT_AGENT_RELAY VT_AGENT_DIR=$dir
fi
"$@"
