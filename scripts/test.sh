#!/usr/bin/env bash
# Builds and runs every test: the release build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then the concurrency stress test under ThreadSanitizer and each fuzz target.
# PLC_PRESETS="release" (space-separated) runs a subset of the builds;
# PLC_STRESS_SECONDS and PLC_FUZZ_SECONDS set the stress and fuzz times
# (0 skips them).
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
stress_seconds=${PLC_STRESS_SECONDS:-30}
fuzz_seconds=${PLC_FUZZ_SECONDS:-60}
if [[ "$stress_seconds" != 0 ]]; then
  bash scripts/stress.sh "$stress_seconds"
fi
if [[ "$fuzz_seconds" != 0 ]]; then
  # A fixed seed keeps the test command repeatable; scripts/fuzz.sh alone
  # explores with a new seed each run.
  echo "=== fuzz: $fuzz_seconds s per target, seed ${PLC_FUZZ_SEED:-1}"
  PLC_FUZZ_SEED=${PLC_FUZZ_SEED:-1} bash scripts/fuzz.sh "$fuzz_seconds"
fi
echo "=== all tests passed: $presets; stress ${stress_seconds} s; fuzz ${fuzz_seconds} s per target"
