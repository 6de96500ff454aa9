#!/usr/bin/env bash
# Runs the Windows SSH test program beside private OpenSSH servers on free loopback ports, named
# by environment variables: VT_PEER_SSHD (host key tests/data/ssh/hostkeys/host_ed25519, the
# default key exchange) and VT_PEER_SSHD_GROUP1 (the same key, diffie-hellman-group1-sha1 only).
# Without sshd the variables stay unset and the tests that need them say so.
# The agent, plug-in and Kerberos peers come from agent-peers.sh, which runs the command.
# Usage: socat-peers.sh COMMAND ARGS...
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sshd=/usr/sbin/sshd
dir=$(mktemp -d /tmp/vt-win-sshd.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_sshd() {  # name, port, extra config line
  cfg="$dir/$1.conf"
  printf 'ListenAddress 127.0.0.1\nPort %s\nPidFile none\nUsePAM no\nStrictModes no\n' "$2" > "$cfg"
  printf 'HostKey %s\nHostKeyAlgorithms ssh-ed25519\n%s\n' "$dir/host_ed25519" "$3" >> "$cfg"
  "$sshd" -D -e -f "$cfg" </dev/null >"$dir/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$2),1)" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

if [ -x "$sshd" ]; then
  mkdir -p /run/sshd
  install -m 600 "$here/../data/ssh/hostkeys/host_ed25519" "$dir/host_ed25519"
  port=$(free_port)
  start_sshd default "$port" "" && export VT_PEER_SSHD=$port
  port=$(free_port)
  start_sshd group1 "$port" "KexAlgorithms diffie-hellman-group1-sha1" &&
    export VT_PEER_SSHD_GROUP1=$port
fi
"$here/agent-peers.sh" "$@"
