#!/usr/bin/env bash
# The SSH engine's fuzz targets, each for a short run (60 s by default).
# Usage: tests/fuzz/run-ssh.sh [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
for target in fuzz_keyfile_public fuzz_keyfile_private; do
  echo "=== $target ($seconds s) ==="
  "$here/tools/fuzz" "$target" "$seconds"
done
