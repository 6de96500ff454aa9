#!/usr/bin/env bash
# Runs every SFTP fuzz target for SECONDS each (60 for the short run): tests/fuzz/run-sftp.sh 60
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
failed=()
for name in fuzz_sftp_reply fuzz_sftp_attrs fuzz_sftp_download; do
  if "$here/tools/fuzz" "$name" "$seconds" >"$here/build/$name.log" 2>&1; then
    echo "$name: $(grep -o 'number_of_executed_units: *[0-9]*' "$here/build/$name.log" | grep -o '[0-9]*$') inputs, clean"
  else
    echo "$name: FAILED (log build/$name.log)"
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ]
