#!/usr/bin/env bash
# Runs the concurrency stress test (tests/stress_test.cpp) for a given time,
# by default 30 s under ThreadSanitizer, which must report nothing. The time
# is split between its two builds: against the test platform and against the
# shipped POSIX platform (whose clock and timer take no lock of the test's).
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
cmake --build --preset "$preset" -j "$jobs" --target stress_test stress_real_platform_test
half=$(awk -v s="$seconds" 'BEGIN { printf "%g", s / 2 }')
for binary in stress_test stress_real_platform_test; do
  echo "=== stress: ${half} s of $binary under the $preset preset"
  PLC_STRESS_SECONDS="$half" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build/$preset/tests/$binary" --gtest_filter='Stress.EverythingAtOnceStaysConsistent'
done
echo "=== stress passed"
