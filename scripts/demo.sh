#!/usr/bin/env bash
# Builds the module and plc-host (release preset) and runs the built-in demo.
# Extra arguments go to plc-host.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/host/plc-host "$@"
