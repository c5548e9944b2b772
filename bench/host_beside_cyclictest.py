#!/usr/bin/env python3
"""plc-host as shipped beside cyclictest: the cycle thread's wake-up latency
of `plc-host run --idle` with the CPU latency hold (--cpu-latency-us 0) and
without it (off), and cyclictest's, at the same interval, policy and priority,
run one after the other, round after round, so that all three sample the same
load of a shared machine.

plc-host's figures are the module's own cycle statistics from the JSON
summary (mean and maximum over every cycle of the run; the median lies in
one bin of the module's histogram, given as a range). cyclictest's are its
own average and maximum (whole microseconds). cyclictest holds
/dev/cpu_dma_latency at 0 while it runs, as it does by default.

Prints a Markdown section on standard output.

    host_beside_cyclictest.py PLC_HOST [--rounds N] [--cycles-1ms N] [--cycles-20ms N] [--priority N]
"""
import argparse
import json
import re
import subprocess
import sys

BOUNDS_US = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]


def plc_host(exe, tick_ms, cycles, priority, latency):
    args = [exe, "run", "--idle", "--json", "--no-control", "--tick-ms", str(tick_ms),
            "--duration", f"{cycles} cycles", "--cpu-latency-us", latency]
    if priority > 0:
        args += ["--rt-priority", str(priority), "--lock-memory"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=600).stdout
    held = None
    stats = None
    for line in out.splitlines():
        e = json.loads(line)
        if e.get("event") == "note" and "CPU latency held" in e.get("message", ""):
            held = True
        if e.get("event") == "warning" and "CPU latency not held" in e.get("message", ""):
            held = False
        if e.get("event") == "summary":
            stats = e.get("cycle_statistics")
    if stats is None:
        return None
    w = stats["wakeup_latency"]
    return {"mean": w["mean_ns"] / 1e3, "max": w["max_ns"] / 1e3, "count": w["count"],
            "histogram": w["histogram"], "held": held}


def cyclictest(interval_us, loops, priority):
    args = ["cyclictest", "-q", "-t1", "-i", str(interval_us), "-l", str(loops)]
    args += ["-p", str(priority), "--policy=fifo", "-m"] if priority > 0 else ["--policy=other"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=600).stdout
    m = re.search(r"Avg:\s*(\d+)\s+Max:\s*(\d+)", out)
    return {"mean": float(m.group(1)), "max": float(m.group(2)), "count": loops} if m else None


def median_bin(histogram):
    total = sum(histogram)
    seen = 0
    for i, n in enumerate(histogram):
        seen += n
        if total and seen * 2 >= total:
            lo = 0 if i == 0 else BOUNDS_US[i - 1]
            return f"{lo}-{BOUNDS_US[i]}" if i < len(BOUNDS_US) else f">= {BOUNDS_US[-1]}"
    return "-"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("plc_host")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cycles-1ms", type=int, default=2000)
    p.add_argument("--cycles-20ms", type=int, default=150)
    p.add_argument("--priority", type=int, default=80)
    a = p.parse_args()

    print("## plc-host as shipped beside cyclictest\n")
    print("`plc-host run --idle` with the CPU latency hold (`--cpu-latency-us 0`, the default under "
          "`--rt-priority`) and without it (`off`), beside cyclictest at the same interval, policy and "
          f"priority ({'SCHED_FIFO ' + str(a.priority) + ', memory locked' if a.priority else 'SCHED_OTHER'}), "
          f"run one after the other, {a.rounds} rounds. Wake-up latency in microseconds: plc-host's from the "
          "module's own statistics (mean and max over the cycles; the median as the bin of the module's "
          "histogram it falls in), cyclictest's average and max. Ratios are of the means, measured side by "
          "side; the machine is shared and noisy, so compare the ratios, not the absolute times.\n")
    print("| base tick | side | cycles | mean | median bin | max | mean / cyclictest's |")
    print("|---|---|--:|--:|--:|--:|--:|")
    notes = []
    for tick_ms, cycles in ((1, a.cycles_1ms), (20, a.cycles_20ms)):
        runs = {"hold": [], "off": [], "cyclictest": []}
        for _ in range(a.rounds):
            for side in ("hold", "off", "cyclictest"):
                r = (cyclictest(tick_ms * 1000, cycles, a.priority) if side == "cyclictest"
                     else plc_host(a.plc_host, tick_ms, cycles, a.priority, "0" if side == "hold" else "off"))
                if r is not None:
                    runs[side].append(r)
        if any(r.get("held") is False for r in runs["hold"]):
            notes.append(f"At {tick_ms} ms the hold was refused here: both plc-host rows ran without it.")

        def pooled(rs):
            if not rs:
                return None
            n = sum(r["count"] for r in rs)
            out = {"count": n, "mean": sum(r["mean"] * r["count"] for r in rs) / max(n, 1),
                   "max": max(r["max"] for r in rs)}
            if "histogram" in rs[0]:
                out["median"] = median_bin([sum(col) for col in zip(*(r["histogram"] for r in rs))])
            return out

        ct = pooled(runs["cyclictest"])
        for side, label in (("hold", "plc-host, hold 0 us"), ("off", "plc-host, no hold"),
                            ("cyclictest", "cyclictest")):
            s = pooled(runs[side])
            if s is None:
                print(f"| {tick_ms} ms | {label} | - | - | - | - | - |")
                continue
            ratio = f"{s['mean'] / ct['mean']:.2f}" if ct and ct["mean"] > 0 and side != "cyclictest" else ""
            print(f"| {tick_ms} ms | {label} | {s['count']} | {s['mean']:.1f} | {s.get('median', '')} | "
                  f"{s['max']:.1f} | {ratio} |")
    for n in notes:
        print("\n" + n)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
