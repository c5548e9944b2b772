#!/usr/bin/env bash
# Runs every benchmark of the module and writes bench/RESULTS.md.
#
#   bash bench/run.sh            the full run (about eight minutes)
#   BENCH_QUICK=1 bash bench/run.sh   a short run, to try the command
#
# Installs what it needs (the project's Debian packages, and rt-tests for
# cyclictest), builds the release preset, then runs
#   cyclictest      the machine's own wake-up latency at 1 ms and 20 ms, the
#                   reference every latency figure below is read against,
#   plc_timeliness  the cycle's wake-up latency beside cyclictest's,
#                   alternating, at the 1 ms and the 20 ms base tick, and
#                   the cycle beside a real-time hog with and without host
#                   threads on the same processor,
#   plc-host        as shipped (run --idle), with the CPU latency hold and
#                   without it, beside cyclictest (host_beside_cyclictest.py),
#   plc_io_latency  the cycle's wake-up latency with the I/O master
#                   exchanging 100 registers every cycle, beside none,
#   plc_bench       cycle cost, logging and memory beside their baselines
#                   (Google Benchmark, the shipped libplc_module.so),
#   plc_web_bench   what the web page adds to the collector per sample,
#   opcua_bench.py  plc-host's OPC UA server with 1,000 items subscribed
#                   beside plc-host without it, writes to the cycle, and the
#                   server thread's CPU share (skips without node-opcua), and
#   plc_build_bench plc-build's front end beside the C++ compiler,
#   plc_codegen_bench __run of plc-build modules (100 blocks, 1,000 REAL
#                   operations, both) beside the same logic in plain C++,
#   build_bench.py  plc-build on two 20,000-line shapes: cold on 8 and on 1
#                   compiler, rebuilt unchanged and after one POU changed, and
#   plc_online_change_bench  an online change on a running session: the
#                   build beside the preparation, the copy at the boundary
#                   for 10,000 variables, the new program's first cycle on
#                   the grid.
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
targets=(plc_module plc-host plc-build plc_timeliness plc_io_latency plc_bench plc_web_bench plc_build_bench plc_codegen_bench)
cmake --build --preset release -j 6 --target "${targets[@]}"
# The online change's benchmark exists once the session can change its program.
cmake --build --preset release -j 6 --target plc_online_change_bench 2>/dev/null || true
# node-opcua for the OPC UA benchmark, the server tests' client; the target
# exists only where npm does, and the benchmark skips without it.
cmake --build --preset release --target host_opcua_client 2>/dev/null || true

bin="$root/build/release/bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ "${BENCH_QUICK:-0}" == 1 ]]; then
  bench_args=(--benchmark_repetitions=3 --benchmark_min_time=0.1)
  time_args=(--rounds-1ms 2 --cycles-1ms 500 --rounds-20ms 2 --cycles-20ms 50
             --other-rounds-1ms 1 --drift-cycles 2000 --inversion-seconds 2)
  io_args=(--rounds 2 --cycles 500)
  host_args=(--rounds 1 --cycles-1ms 500 --cycles-20ms 25)
  build_rounds=3
  codegen_rounds=3
  shapes_args=(--lines 4000 --rounds 1)
  opcua_args=(--rounds 1 --seconds 6 --writes 20)
  cyclic_1ms=2000
  cyclic_20ms=100
  mode="short run, BENCH_QUICK=1"
else
  bench_args=(--benchmark_repetitions=9 --benchmark_min_time=0.3)
  time_args=(--rounds-1ms 10 --cycles-1ms 1000 --rounds-20ms 8 --cycles-20ms 250
             --other-rounds-1ms 5 --drift-cycles 10000 --inversion-seconds 10)
  io_args=(--rounds 6 --cycles 2000)
  host_args=(--rounds 5 --cycles-1ms 2000 --cycles-20ms 150)
  build_rounds=15
  codegen_rounds=7
  shapes_args=(--lines 20000 --rounds 1)
  opcua_args=(--rounds 4 --seconds 20 --writes 100)
  cyclic_1ms=10000
  cyclic_20ms=500
  mode="full run"
fi

# Real-time scheduling where the system grants it, as plc_timeliness does.
rt_args=(--policy=other)
io_priority=0
if chrt -f 1 true 2>/dev/null; then
  rt_args=(-p 80 --policy=fifo -m)
  io_args+=(--priority 80)
  io_priority=80
fi
host_args+=(--priority "$io_priority")
opcua_args+=(--priority "$io_priority")

# One cyclictest run: "p50 p99 max" in microseconds from its histogram
# (-h: one line per microsecond below the bound, overflows counted apart).
cyclic() {
  local interval_us=$1 loops=$2 out
  out=$(cyclictest -q -t1 -i "$interval_us" -l "$loops" -h 20000 "${rt_args[@]}" 2>/dev/null) || { echo "- - -"; return; }
  awk -v n="$loops" '
    BEGIN { p50 = "-"; p99 = ">20000" }
    /^[0-9]+/ { c += $2; if (!h50 && c >= n * 0.50) { p50 = $1 + 0; h50 = 1 }
                         if (!h99 && c >= n * 0.99) { p99 = $1 + 0; h99 = 1 } }
    /^# Max Latencies:/ { max = $4 + 0 }
    END { printf "%s %s %s\n", p50, p99, max }' <<<"$out"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
echo "== cyclictest"
read -r c1_p50 c1_p99 c1_max < <(cyclic 1000 "$cyclic_1ms")
read -r c20_p50 c20_p99 c20_max < <(cyclic 20000 "$cyclic_20ms")
echo "== plc_timeliness"
"$bin/plc_timeliness" --report "$work/timeliness.md" "${time_args[@]}"
echo "== plc-host beside cyclictest"
python3 "$here/host_beside_cyclictest.py" "$root/build/release/host/plc-host" "${host_args[@]}" > "$work/host.md"
echo "== plc_io_latency"
"$bin/plc_io_latency" "${io_args[@]}" > "$work/io.txt"
echo "== plc_bench"
"$bin/plc_bench" --report "$work/bench.md" --benchmark_color=false "${bench_args[@]}"
echo "== plc_web_bench"
"$bin/plc_web_bench" --benchmark_color=false --benchmark_report_aggregates_only=true "${bench_args[@]}" \
  > "$work/web.txt" 2>/dev/null
echo "== plc-host's OPC UA server"
python3 "$here/opcua_bench.py" "$root/build/release/host/plc-host" "$root/build/release/compiler/plc-build" \
  "$root/build/release/host/opcua/tests/client/node_modules" "${opcua_args[@]}" > "$work/opcua.md"
echo "== plc_build_bench"
"$bin/plc_build_bench" "$build_rounds" > "$work/build.txt"
echo "== plc_codegen_bench"
"$bin/plc_codegen_bench" "$codegen_rounds" > "$work/codegen.md"
echo "== build_bench.py"
python3 "$here/build_bench.py" "$root/build/release/compiler/plc-build" --jobs 8 "${shapes_args[@]}" > "$work/shapes.md"
echo "== plc_online_change_bench"
change_swaps=20
if [[ "${BENCH_QUICK:-0}" == 1 ]]; then change_swaps=5; fi
if [[ -x "$bin/plc_online_change_bench" ]]; then
  "$bin/plc_online_change_bench" --swaps "$change_swaps" > "$work/change.md" || true
else
  echo "not built: this tree's session cannot change its program" > "$work/change.md"
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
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
  echo "Load average (1, 5, 15 minutes) at the start: $load_before; at the end: $load_after."
  echo
  echo "## The machine's own wake-up latency (cyclictest)"
  echo
  echo "cyclictest alone, one thread (${rt_args[*]}), in this run, before the programs below; microseconds."
  echo "Every wake-up latency below is to be read against these figures of the same machine and hour."
  echo
  echo "| interval | loops | p50 | p99 | max |"
  echo "|---|--:|--:|--:|--:|"
  echo "| 1 ms | $cyclic_1ms | $c1_p50 | $c1_p99 | $c1_max |"
  echo "| 20 ms | $cyclic_20ms | $c20_p50 | $c20_p99 | $c20_max |"
  echo
  cat "$work/timeliness.md"
  echo
  cat "$work/host.md"
  echo "## The cycle beside the I/O master"
  echo
  echo "\`plc_io_latency\` (priority $io_priority): the cycle's wake-up latency while the I/O master exchanges 100"
  echo "registers with a local device every cycle, beside the same without I/O, alternating round by round."
  echo "cyclictest at 1 ms in this run: p50 $c1_p50 us, p99 $c1_p99 us, max $c1_max us."
  echo
  echo '```'
  cat "$work/io.txt"
  echo '```'
  echo
  cat "$work/bench.md"
  echo
  echo "## What the web page adds to the collector"
  echo
  echo "\`plc_web_bench\`: per sample, the page's share beside the collector's own decoding (medians)."
  echo
  echo '```'
  grep -E '^(Benchmark|-+$|[A-Za-z_/0-9:<>.-]+_median)' "$work/web.txt" || cat "$work/web.txt"
  echo '```'
  echo
  echo "## plc-build"
  echo
  echo "\`plc_build_bench $build_rounds\`: the front end beside the C++ compiler on a program of 10,000 lines."
  echo
  echo '```'
  cat "$work/build.txt"
  echo '```'
  echo
  echo "\`build_bench.py ${shapes_args[*]}\`: the two program shapes of \`build_shapes.py\`, each step one after the other in this run."
  echo
  cat "$work/shapes.md"
  echo
  echo "## Generated code beside hand-written C++"
  echo
  echo "\`plc_codegen_bench $codegen_rounds\`: \`__run\` with the debugger off beside \`codegen_twin.h\`, alternating, per-cycle medians; goal whole <= 1.5, block calls <= 2."
  echo
  cat "$work/codegen.md"
  echo
  echo "## Online change"
  echo
  echo "\`plc_online_change_bench --swaps $change_swaps\`: a session at a 10 ms tick swapped back and forth between"
  echo "two programs of 10,000 variables; medians. The last rows must read 0."
  echo
  cat "$work/change.md"
} > "$here/RESULTS.md"
echo "== wrote bench/RESULTS.md"
