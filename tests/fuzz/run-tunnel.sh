#!/usr/bin/env bash
# Runs the tunnel manager's fuzz targets for SECONDS each (60 by default).
# Usage: tests/fuzz/run-tunnel.sh [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
"$here/tools/fuzz" fuzz_tunnel_file "$seconds"
"$here/tools/fuzz" fuzz_tunnel_import "$seconds"
"$here/tools/fuzz" fuzz_hop_output "$seconds"
