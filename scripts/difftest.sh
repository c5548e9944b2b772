#!/usr/bin/env bash
# A long differential campaign: generated programs through plc-build and the
# reference interpreter, compared after every cycle.
#
#   scripts/difftest.sh [SEEDS...]      seeds or ranges FROM..TO (default 1..5000)
#
# PLC_DIFFTEST_JOBS runs that many processes side by side (default: half the
# cores); PLC_DIFFTEST_FEATURES passes --features NAME=on|off,... through, and
# PLC_DIFFTEST_ALL=1 switches every feature on, known faults included.
# Programs that differ land in build/release/compiler/difftest/found/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target plc-difftest plc-build -j "$(nproc)"
bin=build/release/compiler/difftest/plc-difftest
seeds=("$@")
[[ ${#seeds[@]} -eq 0 ]] && seeds=(1..5000)
jobs=${PLC_DIFFTEST_JOBS:-$(( ($(nproc) + 1) / 2 ))}
extra=()
[[ -n "${PLC_DIFFTEST_FEATURES:-}" ]] && extra+=(--features "$PLC_DIFFTEST_FEATURES")
[[ "${PLC_DIFFTEST_ALL:-0}" == 1 ]] && extra+=(--all-features)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Spread every seed over the jobs: one list of seeds per job.
all=()
for s in "${seeds[@]}"; do
  if [[ "$s" == *..* ]]; then
    for ((i = ${s%..*}; i <= ${s#*..}; ++i)); do all+=("$i"); done
  else
    all+=("$s")
  fi
done
pids=()
for ((j = 0; j < jobs; ++j)); do
  mine=()
  for ((i = j; i < ${#all[@]}; i += jobs)); do mine+=("${all[$i]}"); done
  [[ ${#mine[@]} -eq 0 ]] && continue
  "$bin" --plc-build build/release/compiler/plc-build --work "$work/$j" \
    --regressions build/release/compiler/difftest/found "${extra[@]}" "${mine[@]}" >"$work/$j.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
cat "$work"/*.log | grep -v ' programs passed$' || true
total=${#all[@]}
agreed=$(cat "$work"/*.log | awk '/ programs passed$/ { n += $1 } END { print n + 0 }')
echo "difftest: $agreed of $total programs passed"
exit $status
