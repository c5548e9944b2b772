#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang, ASan + UBSan) and
# runs each one, starting from its seed corpus in fuzz/corpus/<target>/, for a
# given time. Exits non-zero as soon as a target crashes or finds a broken
# invariant; the input that did it is kept in build/fuzz/findings/ and can be
# replayed with build/fuzz/fuzz/<target> <file>.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# PLC_FUZZ_SEED fixes libFuzzer's random seed (0, the default: a new one each
# run), so that a run can be repeated.
#
# New inputs found during a run go to a scratch corpus that is removed at the
# end; the committed seeds stay as they are.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
bash scripts/install-deps.sh

seconds=${1:-60}
shift || true
jobs=${PLC_BUILD_JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

findings="$root/build/fuzz/findings"
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in "${targets[@]}"; do
  binary="$root/build/fuzz/fuzz/$target"
  seeds="$root/fuzz/corpus/$target"
  [[ -x "$binary" ]] || { echo "no fuzz target $target" >&2; exit 2; }
  mkdir -p "$scratch/$target/corpus" "$scratch/$target/tmp" "$seeds"
  log="$scratch/$target/log"
  echo "=== fuzz $target: ${seconds} s"
  status=0
  # TMPDIR: a target's own files (the retain check's) stay in the scratch
  # directory even when a crash skips its clean-up.
  TMPDIR="$scratch/$target/tmp" PLC_FUZZ_STATS=1 \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$binary" -seed="${PLC_FUZZ_SEED:-0}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" "$scratch/$target/corpus" "$seeds" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "=== fuzz $target FAILED (exit $status); the input is in $findings" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)|^(log rings|retain check|debugger registration):' "$log" || true
  echo "=== fuzz $target: passed"
done
echo "=== fuzzing passed: ${targets[*]}"
