#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a module with the
# installed plc-build: the program's output must come out of the module.
#   installed_prefix_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1
cmake=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
plc_build="$prefix/bin/plc-build"
[[ -x "$plc_build" ]] || { echo "no installed plc-build" >&2; exit 1; }
cat >"$prefix/p.st" <<'ST'
PROGRAM P
VAR n AT %QW0 : UINT; e : R_TRIG; t : TON; s : STRING := 'T#1s'; d : TIME; END_VAR
    d := STRING_TO_TIME(s);
    e(CLK := TRUE);
    t(IN := TRUE, PT := T#1h);
    n := n + 1;
END_PROGRAM
ST
# The installed plc-build takes everything from the prefix.
"$plc_build" --show-toolchain | tee "$prefix/toolchain"
if grep -v "^include $prefix/\|^archive $prefix/\|^prelude $prefix/" "$prefix/toolchain"; then
  echo "the installed plc-build looks outside its prefix" >&2
  exit 1
fi
# The headers compiled into every module, the value library among them.
for h in plc_generated.h iec_functions.h iec_conversions.h iec_value.h; do
  [[ -n "$(find "$prefix" -name "$h" -path '*plc-module*')" ]] || { echo "$h is not installed" >&2; exit 1; }
done
"$plc_build" -o "$prefix/p.so" --emit-cpp "$prefix/cpp" "$prefix/p.st"
grep -q 'R_TRIG_body__' "$prefix/cpp/p_application.cpp"
[[ -f "$prefix/p.json" ]]
grep -q '"symbol": "var0"' "$prefix/p.json"
echo "installed plc-build built a module"
