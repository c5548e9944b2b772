#!/usr/bin/env bash
# compare_emit.sh - the generated code of two plc-build binaries, side by side.
#
#   scripts/compare_emit.sh OLD_PLC_BUILD NEW_PLC_BUILD [FILE.st | DIR]...
#
# Runs both binaries with --emit-cpp (no module is built) on each program,
# one program at a time, and compares the C++ source, the header and the
# variable map byte for byte. A directory stands for the .st files under it.
# Without programs: every ST program of the repository (application/,
# examples/, the front end's fuzz corpus, host/tests/, the regression
# programs of compiler/tests/). A program that both refuse with the same
# messages counts as the same.
#
# Prints one line per program that differs, with a unified diff of the first
# file that does, and a summary; exit status 0 when all are the same, 1 when
# any differs, 2 on a usage error. Use it around a change of the middle stage
# or the emitter that should leave the generated code as it is.
set -u

if [[ $# -lt 2 ]]; then
    sed -n '3,4p' "$0" >&2
    exit 2
fi
old=$1 new=$2
shift 2
for b in "$old" "$new"; do
    [[ -x $b ]] || { echo "not an executable: $b" >&2; exit 2; }
done

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -eq 0 ]]; then
    set -- "$root/application" "$root/examples" "$root/fuzz/corpus/plc_build_frontend_fuzz" \
           "$root/host/tests" "$root/compiler/tests/regressions"
fi

programs=()
for a in "$@"; do
    if [[ -d $a ]]; then
        while IFS= read -r -d '' f; do programs+=("$f"); done < <(find "$a" -type f \( -name '*.st' -o -path '*fuzz/corpus/*' \) -print0 | sort -z)
    else
        programs+=("$a")
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

same=0 differ=0 refused=0
for f in "${programs[@]}"; do
    rm -rf "$work/old" "$work/new"
    mkdir -p "$work/old" "$work/new"
    # The same file name for both, so that names derived from it agree.
    cp "$f" "$work/prog.st"
    "$old" --emit-cpp "$work/old" "$work/prog.st" > "$work/old.msg" 2>&1
    rc_old=$?
    "$new" --emit-cpp "$work/new" "$work/prog.st" > "$work/new.msg" 2>&1
    rc_new=$?
    if [[ $rc_old -ne 0 || $rc_new -ne 0 ]]; then
        if [[ $rc_old -eq $rc_new ]] && cmp -s "$work/old.msg" "$work/new.msg"; then
            refused=$((refused + 1))
            continue
        fi
        differ=$((differ + 1))
        echo "DIFFERS $f: exit $rc_old before, $rc_new after"
        diff -u "$work/old.msg" "$work/new.msg" | head -20
        continue
    fi
    if diff -r -q "$work/old" "$work/new" > /dev/null; then
        same=$((same + 1))
    else
        differ=$((differ + 1))
        echo "DIFFERS $f"
        diff -r -u "$work/old" "$work/new" | head -40
    fi
done
echo "$same same, $differ differ, $refused refused by both (of ${#programs[@]} programs)"
[[ $differ -eq 0 ]]
