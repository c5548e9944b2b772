#!/usr/bin/env bash
# Runs every benchmark of the module and writes bench/RESULTS.md.
#
#   bash bench/run.sh            the full run (about five minutes)
#   BENCH_QUICK=1 bash bench/run.sh   a short run, to try the command
#
# Installs what it needs (the project's Debian packages, and rt-tests for
# cyclictest), builds the release preset, then runs
#   plc_bench       cycle cost, logging and memory beside their baselines
#                   (Google Benchmark, the shipped libplc_module.so), and
#   plc_timeliness  the cycle's wake-up latency beside cyclictest's,
#                   alternating, at the 1 ms and the 20 ms base tick, and
#                   the cycle beside a real-time hog with and without host
#                   threads on the same processor.
# Every benchmark case runs in a process of its own, so that none starts from
# the module state another left.
# Real-time scheduling (SCHED_FIFO) needs root or CAP_SYS_NICE; without it
# both sides are measured under normal scheduling, and the report says so.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
bash scripts/install-deps.sh
if ! command -v cyclictest >/dev/null 2>&1; then
  echo "Installing Debian package: rt-tests (cyclictest)"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends rt-tests
fi

cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target plc_module plc_bench plc_timeliness

bin="$root/build/release/bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ "${BENCH_QUICK:-0}" == 1 ]]; then
  bench_args=(--benchmark_repetitions=3 --benchmark_min_time=0.1)
  time_args=(--rounds-1ms 2 --cycles-1ms 500 --rounds-20ms 2 --cycles-20ms 50
             --other-rounds-1ms 1 --drift-cycles 2000 --inversion-seconds 2)
  mode="short run, BENCH_QUICK=1"
else
  bench_args=(--benchmark_repetitions=9 --benchmark_min_time=0.3)
  time_args=(--rounds-1ms 10 --cycles-1ms 1000 --rounds-20ms 8 --cycles-20ms 250
             --other-rounds-1ms 5 --drift-cycles 10000 --inversion-seconds 10)
  mode="full run"
fi

echo "== plc_bench"
"$bin/plc_bench" --report "$work/bench.md" --benchmark_color=false "${bench_args[@]}"
echo "== plc_timeliness"
"$bin/plc_timeliness" --report "$work/timeliness.md" "${time_args[@]}"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//' || echo unknown)
clocksource=$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null || echo unknown)
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null; then
  revision="$revision (with local changes)"
fi
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bash bench/run.sh\` ($mode) on $(date -u '+%Y-%m-%d %H:%M UTC'), revision $revision."
  echo "Machine: $(nproc) CPUs, $cpu; kernel $(uname -r); clock source $clocksource."
  echo "The machine may be shared: every figure stands beside its baseline measured in the"
  echo "same run, and the ratios are what to compare, not the absolute times."
  echo
  cat "$work/timeliness.md"
  cat "$work/bench.md"
} > "$here/RESULTS.md"
echo "== wrote bench/RESULTS.md"
