#!/usr/bin/env bash
# Runs the Windows SSH test program beside its peers: those of agent-peers.sh (the agent relayed
# to ssh-agent, a fake SSH server, a Kerberos realm).
# Usage: socat-peers.sh COMMAND ARGS...
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/agent-peers.sh" "$@"
