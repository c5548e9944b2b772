#!/usr/bin/env python3
"""plc-build's build speed on the two 20,000-line shapes (build_shapes.py).

    build_bench.py PLC_BUILD [--lines N] [--jobs N] [--rounds N] [--no-serial]

For each shape, in one run, side by side: the front end alone (--check), a
build with an empty cache on --jobs compilers, the same on one compiler, a
rebuild with nothing changed, and a rebuild after one POU changed
(--no-serial leaves out the build on one compiler, the longest step) (one
constant of one block; of the program's body for the one-PROGRAM shape).
Wall time and the peak resident size of the largest process (plc-build or
one of its compilers), medians over the rounds. The machine may be shared:
read the ratios, not the absolute times.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import build_shapes  # noqa: E402


def timed(cmd):
    """Wall seconds and peak RSS (KiB) of cmd and its descendants."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if status != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{err}")
    return wall, usage.ru_maxrss


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    plc_build = args[0]

    def opt(name, default):
        return int(args[args.index(name) + 1]) if name in args else default
    lines, jobs, rounds = opt("--lines", 20000), opt("--jobs", 8), opt("--rounds", 1)
    work = tempfile.mkdtemp(prefix="plc_build_bench.")
    try:
        shapes = {"one PROGRAM": build_shapes.one_program(lines), "200 FUNCTION_BLOCKs": build_shapes.many_blocks(lines)}
        print(f"| shape | lines | step | wall (median of {rounds}) | peak RSS | against the cold build on {jobs} |")
        print("|---|--:|---|--:|--:|--:|")
        for name, text in shapes.items():
            src = os.path.join(work, "prog.st")
            changed = os.path.join(work, "changed.st")
            with open(src, "w") as f:
                f.write(text)
            # One POU changed: a constant of the first block, or of the
            # program's first statement.
            edit = text.replace("acc := acc + x * 0 -", "acc := acc + x * 1 -", 1)
            assert edit != text
            with open(changed, "w") as f:
                f.write(edit)
            out = os.path.join(work, "prog.so")
            steps = {}
            for r in range(rounds):
                cache = os.path.join(work, f"cache{r}")
                runs = [
                    ("front end alone (--check)", [plc_build, "--check", src]),
                    (f"cold, -j {jobs}", [plc_build, "-o", out, "-j", str(jobs), "--cache-dir", cache, src]),
                    ("unchanged rebuild", [plc_build, "-o", out, "-j", str(jobs), "--cache-dir", cache, src]),
                    ("one POU changed", [plc_build, "-o", out, "-j", str(jobs), "--cache-dir", cache, changed]),
                    ("cold, -j 1", [plc_build, "-o", out, "-j", "1", "--no-cache", src]),
                ]
                if "--no-serial" in args:
                    runs.pop()
                for step, cmd in runs:
                    steps.setdefault(step, []).append(timed(cmd))
                shutil.rmtree(cache, ignore_errors=True)
            cold = median([w for w, _ in steps[f"cold, -j {jobs}"]])
            for step, v in steps.items():
                w = median([x for x, _ in v])
                rss = median([m for _, m in v])
                print(f"| {name} | {text.count(chr(10))} | {step} | {w:.2f} s | {rss / 1024:.0f} MiB | {w / cold:.3f} |")
        load = os.getloadavg()
        print(f"\nLoad average at the end (1, 5, 15 min): {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} CPUs.")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
