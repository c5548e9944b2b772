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
VAR n AT %QW0 : UINT; e : R_TRIG; t : TON; END_VAR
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
"$plc_build" -o "$prefix/p.so" --emit-cpp "$prefix/cpp" "$prefix/p.st"
grep -q 'R_TRIG_body__' "$prefix/cpp/p_application.cpp"
[[ -f "$prefix/p.json" ]]
grep -q '"symbol": "var0"' "$prefix/p.json"
echo "installed plc-build built a module"
