#!/usr/bin/env python3
"""plc-host's OPC UA server under load: a program of 1,000 changing
variables built with plc-build, served by `plc-host run --idle --opcua`,
with a node-opcua client (opcua_bench_client.js) subscribed to all 1,000 at
a 10 ms publishing interval; beside it, in the same run and alternating
round by round, the same program under plc-host without OPC UA.

Figures:
  - the cycle's wake-up latency with the subscription against without
    OPC UA: p50 and p99 from the module's own histogram (pooled over the
    rounds, interpolated within its bin), mean and max, and their ratios;
  - from a client's write to the first cycle that sees it, in base ticks
    (median, p90, p99 and the most over every write of every round, to a
    tenth of a tick, the median and p99 in whole cycle starts, and a
    histogram of every write by whole cycle starts);
  - the plc-opcua thread's CPU share (utime + stime from /proc over wall
    time) while the subscription runs.

Prints a Markdown section on standard output. Skips, with a message in that
section, when node or the client's node_modules is missing.

    opcua_bench.py PLC_HOST PLC_BUILD NODE_MODULES [--rounds N] [--seconds S]
                   [--writes N] [--tick-ms N] [--items N] [--priority N]
"""
import argparse
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BOUNDS_US = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]


def program(items, tick_ms):
    """Every V changes every cycle, so every sample of every item is a data
    change: the heaviest load a subscription of this size puts on the server."""
    lines = ["PROGRAM MAIN", "VAR", "    IN AT %IW0 : INT;", "    SEEN : INT;", "    SEEN_TICK : UDINT;",
             "    TICKS : UDINT;"]
    lines += [f"    V{i} : DINT;" for i in range(items)]
    lines += ["END_VAR", "    TICKS := TICKS + 1;", "    IF IN <> SEEN THEN", "        SEEN := IN;",
              "        SEEN_TICK := TICKS;", "    END_IF;"]
    lines += [f"    V{i} := V{i} + 1;" for i in range(items)]
    lines += ["END_PROGRAM", "", "CONFIGURATION C", "    RESOURCE RES0 ON PLC",
              f"        TASK CYCLIC (INTERVAL := T#{tick_ms}ms, PRIORITY := 0);",
              "        PROGRAM M WITH CYCLIC : MAIN;", "    END_RESOURCE", "END_CONFIGURATION", ""]
    return "\n".join(lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def thread_cpu_s(pid, name):
    """utime + stime of the process's thread called `name`, in seconds."""
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        pass
    return None


def host_args(exe, module, cycles, tick_ms, priority):
    args = [exe, "--module", module, "--no-retain", "--tick-ms", str(tick_ms), "run", "--idle", "--json",
            "--no-control", "--duration", f"{cycles} cycles"]
    if priority > 0:
        args += ["--rt-priority", str(priority), "--lock-memory"]
    return args


def summary(lines):
    for line in lines:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("event") == "summary":
            return e.get("cycle_statistics", {}).get("wakeup_latency")
    return None


def plain_run(a, module):
    cycles = int(a.seconds * 1000 / a.tick_ms)
    out = subprocess.run(host_args(a.plc_host, module, cycles, a.tick_ms, a.priority), capture_output=True,
                         text=True, timeout=a.seconds * 10 + 60).stdout
    return summary(out.splitlines())


def served_run(a, module, env):
    """plc-host with the subscription: (latency, write ticks, cpu share, notes)."""
    port = free_port()
    # Runs until the client is done (SIGTERM, a normal stop with its summary).
    cycles = int(3600 * 1000 / a.tick_ms)
    args = host_args(a.plc_host, module, cycles, a.tick_ms, a.priority)
    args += ["--opcua", f"127.0.0.1:{port}", "--opcua-anonymous-writes"]
    # In the run's scratch folder: the server makes its certificate and key
    # in the folder it runs in (opcua/own/), which must not be the caller's.
    host = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            cwd=os.path.dirname(os.path.abspath(module)))
    host_lines = []
    listening = threading.Event()

    def pump():
        for line in host.stdout:
            host_lines.append(line)
            if "listening on opc.tcp" in line:
                listening.set()
        listening.set()

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    result = {"latency": None, "ticks": [], "cpu": None, "notes": []}
    if not listening.wait(30) or host.poll() is not None:
        host.kill()
        result["notes"].append("plc-host did not start its OPC UA server")
        return result
    hold_ms = int(a.seconds * 1000)
    client = subprocess.Popen(["node", os.path.join(HERE, "opcua_bench_client.js"), f"opc.tcp://127.0.0.1:{port}",
                               str(a.items), str(hold_ms), str(a.writes), str(a.tick_ms)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    cpu0 = None
    for line in client.stdout:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e["event"] == "subscribed":
            cpu0, wall0 = thread_cpu_s(host.pid, "plc-opcua"), time.monotonic()
            if e["good"] != a.items:
                result["notes"].append(f"only {e['good']} of {a.items} items were created")
        elif e["event"] == "held" and cpu0 is not None:
            cpu1, wall1 = thread_cpu_s(host.pid, "plc-opcua"), time.monotonic()
            if cpu1 is not None:
                result["cpu"] = (cpu1 - cpu0) / (wall1 - wall0)
            result["notifications_per_s"] = e["notifications"] / (e["ms"] / 1000)
        elif e["event"] == "writes":
            result["ticks"] = e["ticks"]
            if e["failures"]:
                result["notes"].append(f"writes refused: {sorted(set(e['failures']))}")
        elif e["event"] == "error":
            result["notes"].append("client: " + e["message"])
    client.wait()
    host.send_signal(signal.SIGTERM)
    try:
        host.wait(timeout=60)
    except subprocess.TimeoutExpired:
        host.kill()
    t.join(5)
    result["latency"] = summary(host_lines)
    if result["latency"] is None:
        result["notes"].append("plc-host gave no summary")
    return result


def pooled(runs):
    if not runs:
        return None
    n = sum(r["count"] for r in runs)
    hist = [sum(col) for col in zip(*(r["histogram"] for r in runs))]
    return {"count": n, "mean": sum(r["mean_ns"] * r["count"] for r in runs) / max(n, 1) / 1e3,
            "max": max(r["max_ns"] for r in runs) / 1e3, "p50": quantile(hist, 0.5), "p99": quantile(hist, 0.99),
            "bin99": bin_of(hist, 0.99)}


def quantile(hist, q):
    """The q quantile in microseconds, linear within the histogram's bin."""
    total = sum(hist)
    need = q * total
    seen = 0
    for i, n in enumerate(hist):
        if n and seen + n >= need:
            lo = 0 if i == 0 else BOUNDS_US[i - 1]
            hi = BOUNDS_US[i] if i < len(BOUNDS_US) else BOUNDS_US[-1] * 2
            return lo + (hi - lo) * (need - seen) / n
        seen += n
    return float("nan")


def bin_of(hist, q):
    total, seen = sum(hist), 0
    for i, n in enumerate(hist):
        seen += n
        if total and seen >= q * total:
            lo = 0 if i == 0 else BOUNDS_US[i - 1]
            return f"{lo}-{BOUNDS_US[i]}" if i < len(BOUNDS_US) else f">= {BOUNDS_US[-1]}"
    return "-"


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, max(0, math.ceil(q * len(xs)) - 1))]


def write_figures(ticks):
    whole = [math.ceil(t) for t in ticks]
    med, p99 = pct(whole, 0.5), pct(whole, 0.99)
    return (f"median {pct(ticks, 0.5):.1f} ticks, p90 {pct(ticks, 0.9):.1f}, p99 {pct(ticks, 0.99):.1f}, "
            f"most {max(ticks):.1f}; in whole cycle starts, median {med}, p99 {p99} (goal at most 2: "
            f"{'met' if p99 <= 2 else 'missed'} at the p99, {'met' if med <= 2 else 'missed'} at the median)")


def tick_histogram(ticks, top=10):
    whole = [max(0, math.ceil(t)) for t in ticks]
    cells = [sum(1 for w in whole if w == k) for k in range(top + 1)] + [sum(1 for w in whole if w > top)]
    head = " | ".join(str(k) for k in range(top + 1)) + f" | > {top}"
    return "| ticks | " + head + " |\n|---|" + "--:|" * (top + 2) + "\n| writes | " + \
        " | ".join(str(c) for c in cells) + " |"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("plc_host")
    p.add_argument("plc_build")
    p.add_argument("node_modules")
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--writes", type=int, default=100)
    p.add_argument("--tick-ms", type=int, default=1)
    p.add_argument("--items", type=int, default=1000)
    p.add_argument("--priority", type=int, default=0)
    a = p.parse_args()
    # plc-host runs in a scratch folder: a path to it must not depend on ours.
    if os.sep in a.plc_host:
        a.plc_host = os.path.abspath(a.plc_host)

    print("## plc-host's OPC UA server\n")
    if shutil.which("node") is None or not os.path.isdir(os.path.join(a.node_modules, "node-opcua-client")):
        print("Skipped: node or node-opcua is missing (node-opcua is installed into the build tree by `npm ci` "
              "when npm is present; build the release preset with npm installed).\n")
        print("skipped: node or node-opcua missing", file=sys.stderr)
        return 0
    env = dict(os.environ, NODE_PATH=a.node_modules)

    work = tempfile.mkdtemp(prefix="plc_opcua_bench_")
    try:
        src, module = os.path.join(work, "bench.st"), os.path.join(work, "bench.so")
        with open(src, "w") as f:
            f.write(program(a.items, a.tick_ms))
        built = subprocess.run([a.plc_build, "-o", module, src], capture_output=True, text=True)
        if built.returncode != 0:
            print("Skipped: plc-build failed on the generated program:\n\n```\n" + built.stderr[-2000:] + "\n```\n")
            return 0
        plain, served, ticks, cpu, rates, notes = [], [], [], [], [], []
        for _ in range(a.rounds):
            r = plain_run(a, module)
            if r:
                plain.append(r)
            s = served_run(a, module, env)
            if s["latency"]:
                served.append(s["latency"])
            ticks += s["ticks"]
            if s["cpu"] is not None:
                cpu.append(s["cpu"])
            if "notifications_per_s" in s:
                rates.append(s["notifications_per_s"])
            notes += s["notes"]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    sched = f"SCHED_FIFO {a.priority}, memory locked" if a.priority else "SCHED_OTHER"
    print(f"`opcua_bench.py`: a program of {a.items} DINT variables that change every cycle (plc-build), "
          f"`plc-host run --idle` at a {a.tick_ms} ms base tick ({sched}); with `--opcua` and node-opcua "
          f"subscribed to all {a.items} at a 10 ms publishing and sampling interval, beside the same without "
          f"OPC UA, alternating, {a.rounds} rounds ({a.seconds:g} s without; with, the subscription held {a.seconds:g} s, then the writes). Wake-up latency in microseconds "
          "from the module's own statistics, pooled over the rounds; p50 and p99 lie in bins of the module's "
          "histogram (bounds 10, 20, 50, 100, 200, 500 us ...) and are interpolated within them, so read them "
          "with their bin. Compare the ratios, not the absolute times.\n")
    ps, ss = pooled(plain), pooled(served)
    print("| side | cycles | p50 | p99 | p99 bin | mean | max |")
    print("|---|--:|--:|--:|--:|--:|--:|")
    for label, s in (("without OPC UA", ps), (f"{a.items} items subscribed", ss)):
        if s is None:
            print(f"| {label} | - | - | - | - | - | - |")
        else:
            print(f"| {label} | {s['count']} | {s['p50']:.1f} | {s['p99']:.1f} | {s['bin99']} | {s['mean']:.1f} | "
                  f"{s['max']:.1f} |")
    if ps and ss:
        r99 = ss["p99"] / ps["p99"] if ps["p99"] > 0 else float("nan")
        verdict = "met" if r99 <= 1.1 else "missed"
        print(f"\nRatio with the subscription / without: p99 {r99:.2f} (goal within 1.1: {verdict}), "
              f"p50 {ss['p50'] / ps['p50']:.2f}, mean {ss['mean'] / ps['mean']:.2f}, max {ss['max'] / ps['max']:.2f}.")
    if ticks:
        print(f"\nFrom a client's write to the first cycle that sees it, over {len(ticks)} writes: "
              f"{write_figures(ticks)}. Measured in base ticks from the write leaving the client to the start "
              "of that cycle; in whole cycle starts, the starts after the write up to and including the one "
              "that saw it. The cycle's time is its SourceTimestamp (when the server received the cycle) "
              "less the ticks since, on the same machine's clock, so a collector that received a cycle late "
              "adds its delay. Every write, by whole cycle starts:\n")
        print(tick_histogram(ticks))
    if cpu:
        print(f"\nThe plc-opcua thread's CPU share while the {a.items} items were subscribed: median "
              f"{100 * sorted(cpu)[len(cpu) // 2]:.1f}% of one processor (rounds: "
              f"{', '.join(f'{100 * c:.1f}%' for c in cpu)}); the client received a median "
              f"{sorted(rates)[len(rates) // 2]:.0f} data changes a second.")
    for n in sorted(set(notes)):
        print(f"\nNote: {n}.")
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
