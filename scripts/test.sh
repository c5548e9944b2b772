#!/usr/bin/env bash
# Builds and runs every test: the release build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# PLC_PRESETS="release" (space-separated) runs a subset.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh

presets=${PLC_PRESETS:-"release asan tsan"}
jobs=$(nproc)
for preset in $presets; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== all tests passed: $presets"
