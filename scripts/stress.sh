#!/usr/bin/env bash
# Runs the concurrency stress test (tests/stress_test.cpp) for a given time,
# by default 30 s under ThreadSanitizer, which must report nothing.
#
#   scripts/stress.sh [seconds, default 30]
#   PLC_STRESS_PRESET=release scripts/stress.sh 600   # longer, without TSan
#
# PLC_STRESS_SEED replays a run (the seed is printed at the start).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh

seconds=${1:-30}
preset=${PLC_STRESS_PRESET:-tsan}
jobs=${PLC_BUILD_JOBS:-$(nproc)}

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" --target stress_test
echo "=== stress: ${seconds} s under the $preset preset"
PLC_STRESS_SECONDS="$seconds" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "build/$preset/tests/stress_test" --gtest_filter='Stress.EverythingAtOnceStaysConsistent'
echo "=== stress passed"
