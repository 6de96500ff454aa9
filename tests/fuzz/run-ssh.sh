#!/usr/bin/env bash
# Runs every SSH fuzz target for SECONDS each (default 60), one after another, through tools/fuzz.
# Usage: tests/fuzz/run-ssh.sh [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
for target in fuzz_verstring fuzz_ssh2_bpp fuzz_ssh1_bpp fuzz_crcda fuzz_kexinit fuzz_kex_client \
    fuzz_inflate fuzz_keyfile_public fuzz_keyfile_private fuzz_userauth fuzz_x11_setup fuzz_agentf \
    fuzz_socks fuzz_share_downstream fuzz_connection; do
  echo "=== $target ($seconds s) ==="
  "$here/tools/fuzz" "$target" "$seconds"
done
