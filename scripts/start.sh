#!/usr/bin/env bash
# Sets up, builds and starts Pelorin on Linux. Its page: http://127.0.0.1:47321/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target pelorin
echo "Starting Pelorin: its page is http://127.0.0.1:47321/ (Ctrl+C to stop)"
exec build/linux/bin/pelorin "$@"
