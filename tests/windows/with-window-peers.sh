#!/usr/bin/env bash
# Runs the window tests with socat peers on free loopback ports, named by environment variables:
# VT_PEER_TEXT (writes a line and stays open), VT_PEER_BYE (writes a line and closes),
# VT_PEER_RESIZE (asks the terminal for 100x30 cells and stays open), VT_PEER_REFUSED (nothing
# listens). Every peer serves any number of connections.
# Usage: with-window-peers.sh COMMAND ARGS...
set -uo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

pids=()
tmp=$(mktemp -d)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

start_peer() {  # port, name, shell script body
  printf '#!/bin/sh\n%s\n' "$3" >"$tmp/$2"
  chmod +x "$tmp/$2"
  socat -T 120 "TCP4-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" "EXEC:$tmp/$2" </dev/null >/dev/null 2>&1 &
  pids+=($!)
}

VT_PEER_TEXT=$(free_port); start_peer "$VT_PEER_TEXT" text "printf 'hello from peer\\r\\n'; exec sleep 120"
VT_PEER_BYE=$(free_port); start_peer "$VT_PEER_BYE" bye "printf 'bye from peer\\r\\n'"
VT_PEER_RESIZE=$(free_port); start_peer "$VT_PEER_RESIZE" resize "printf 'resize\\r\\n\\033[8;30;100t'; exec sleep 120"
VT_PEER_REFUSED=$(free_port)
export VT_PEER_TEXT VT_PEER_BYE VT_PEER_RESIZE VT_PEER_REFUSED

for port in "$VT_PEER_TEXT" "$VT_PEER_BYE" "$VT_PEER_RESIZE"; do
  for _ in $(seq 50); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null && break
    sleep 0.1
  done
done

"$@"
