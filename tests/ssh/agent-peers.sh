#!/usr/bin/env bash
# Runs a test program with Debian's ssh-agent holding an Ed25519 and an RSA key, reachable over
# loopback TCP through socat (each connection one agent connection). Sets VT_AGENT_RELAY (the
# port) and VT_AGENT_DIR (the folder of the keys' .pub files); and a fake SSH server that greets
# and then swallows everything, on VT_PEER_SSH_FAKE; and a Kerberos realm on loopback with the
# user's ticket (tests/ssh/fixtures/kdc.py: KRB5_CONFIG, KRB5CCNAME and the rest, VT_KRB5_USER).
# Usage: agent-peers.sh COMMAND ARGS...
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/vt-agent-peer-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  python3 "$here/fixtures/kdc.py" down "$dir/kdc" 2>/dev/null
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
  VT_PEER_SSH_FAKE=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  socat "TCP4-LISTEN:$VT_PEER_SSH_FAKE,bind=127.0.0.1,reuseaddr,fork" \
    "SYSTEM:echo SSH-2.0-fake; cat >/dev/null" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  export VT_PEER_SSH_FAKE
fi
if realm=$(python3 "$here/fixtures/kdc.py" up "$dir/kdc"); then
  while IFS= read -r line; do export "$line"; done <<<"$realm"
fi
"$@"
