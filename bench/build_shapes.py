#!/usr/bin/env python3
"""Writes the two program shapes plc-build's build speed is measured on.

    build_shapes.py DIR [--lines N]

DIR/one_program.st  about N lines (default 20,000) as one PROGRAM body
DIR/many_blocks.st  about N lines as 200 FUNCTION_BLOCKs and a PROGRAM that
                    calls each of them once

Both use the same mix of statements: integer and REAL arithmetic, IF/ELSIF,
CASE, FOR over an array, a TON call and a standard function, so the C++
compiler sees the same kind of code in either shape.
"""
import os
import sys


def statements(k, indent="    "):
    """One group of 10 lines of ST, numbered k."""
    i = indent
    return [
        f"{i}acc := acc + x * {k % 97} - (acc / 7) MOD 13;",
        f"{i}IF acc > {k * 3 % 1000} AND x < 50 THEN",
        f"{i}    y := acc - {k % 31};",
        f"{i}ELSIF acc < 0 THEN",
        f"{i}    y := -acc;",
        f"{i}ELSE",
        f"{i}    y := y + 1;",
        f"{i}END_IF;",
        f"{i}FOR i := 0 TO 15 DO a[i] := a[i] + i * {k % 5}; END_FOR;",
        f"{i}CASE x MOD 4 OF 0: z := f * 2.0; 1, 2: z := SQRT(ABS(f)) + {k % 89}.5; ELSE z := LIMIT(0.0, f, 100.0); END_CASE;",
    ]


VARS = ("VAR i : INT; acc : DINT; a : ARRAY[0..15] OF INT; t : TON; x : INT; f : REAL; "
        "y : DINT; z : REAL; END_VAR")

CONFIG = """
CONFIGURATION config
  RESOURCE res ON PLC
    TASK main(INTERVAL := T#10ms, PRIORITY := 0);
    PROGRAM inst WITH main : main_program;
  END_RESOURCE
END_CONFIGURATION
"""


def one_program(lines):
    out = ["PROGRAM main_program", VARS]
    k = 0
    while len(out) < lines - 20:
        out += statements(k)
        if k % 10 == 0:
            out.append(f"    t(IN := acc > {k % 100}, PT := T#{k % 50 + 1}0ms);")
        k += 1
    out.append("END_PROGRAM")
    return "\n".join(out) + "\n" + CONFIG


def many_blocks(lines, blocks=200):
    per_block = max(20, (lines - 2 * blocks - 20) // blocks)
    out = []
    for b in range(blocks):
        out += [f"FUNCTION_BLOCK BLOCK_{b}", "VAR_INPUT x : INT; f : REAL; END_VAR",
                "VAR_OUTPUT y : DINT; z : REAL; END_VAR",
                "VAR i : INT; acc : DINT; a : ARRAY[0..15] OF INT; t : TON; END_VAR"]
        body = []
        k = b * 1000
        while len(body) + 10 <= per_block - 6:
            body += statements(k)
            k += 1
        body.append(f"    t(IN := acc > {b % 100}, PT := T#{b % 50 + 1}0ms);")
        out += body + ["END_FUNCTION_BLOCK", ""]
    out += ["PROGRAM main_program", "VAR"]
    out += [f"  b{b} : BLOCK_{b};" for b in range(blocks)]
    out += ["  x : INT;", "  f : REAL;", "  y : DINT;", "END_VAR", "x := x + 1;"]
    out += [f"b{b}(x := x, f := f); y := y + b{b}.y;" for b in range(blocks)]
    out.append("END_PROGRAM")
    return "\n".join(out) + "\n" + CONFIG


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    lines = 20000
    if "--lines" in args:
        lines = int(args[args.index("--lines") + 1])
    d = args[0]
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "one_program.st"), "w") as f:
        f.write(one_program(lines))
    with open(os.path.join(d, "many_blocks.st"), "w") as f:
        f.write(many_blocks(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
