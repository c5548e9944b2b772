#!/usr/bin/env bash
# Installs the build into a temporary prefix with cmake --install and uses
# what was installed as a user would: the installed plc-host finds the
# installed module beside it, a C program builds against the header through
# pkg-config, and the systemd unit passes systemd-analyze verify.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/plc-host lib/libplc_module.so include/plc_module.h lib/pkgconfig/plc-module.pc \
         lib/systemd/system/plc-host@.service share/doc/plc-module/plc-host.md share/doc/plc-module/README.md \
         share/doc/plc-module/examples/plc-host/line1.toml; do
  [[ -e $prefix/$f ]] || fail "$f was not installed"
done

# Every image the installed pages show is installed where they look for it.
images=0
while IFS= read -r page; do
  while IFS= read -r target; do
    images=$((images + 1))
    [[ -f "$(dirname "$page")/$target" ]] || fail "${page#"$prefix"/} shows $target, which was not installed"
  done < <(grep -o '!\[[^]]*\]([^)]*)' "$page" | sed 's/.*](\(.*\))/\1/')
done < <(find "$prefix/share/doc/plc-module" -name '*.md')
[[ $images -gt 0 ]] || fail "no installed page shows an image"
[[ -n "$(find "$prefix/share/doc/plc-module/img" -name '*.png' 2>/dev/null)" ]] || fail "share/doc/plc-module/img holds no image"

# Run from elsewhere, so that nothing is found relative to the build tree.
cd "$prefix"
out=$(XDG_RUNTIME_DIR="$prefix" "$prefix/bin/plc-host" --tick-ms 2 run --no-control 2>&1) || fail "the installed plc-host failed: $out"
grep -q "module $prefix/lib/libplc_module.so" <<<"$out" || fail "the installed plc-host did not load the installed module: $out"
grep -q "result: every expectation held" <<<"$out" || fail "the demo did not pass: $out"

# The installed example configuration is accepted as it stands.
out=$("$prefix/bin/plc-host" --tick-ms 2 --config "$prefix/share/doc/plc-module/examples/plc-host/line1.toml" \
      serve --no-control --listen 127.0.0.1:0 --duration "5 cycles" 2>&1) || fail "the example configuration: $out"
grep -q "FORCED at the start: IX0_4" <<<"$out" || fail "the example's force is not listed: $out"

# The pkg-config file names the installed header and module.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[[ $(pkg-config --modversion plc-module) != "" ]] || fail "pkg-config does not know plc-module"
cat >"$prefix/use.c" <<'C'
#include <plc_module.h>
int main(void) { return GetLogCount(0) == 0 ? 0 : 1; }
C
# shellcheck disable=SC2046
cc=$(command -v cc || command -v gcc || command -v c++)
"$cc" -x c -o "$prefix/use" "$prefix/use.c" $(pkg-config --cflags --libs plc-module) || fail "cannot build against plc-module.pc"
# A module built with a sanitizer needs its runtime loaded first: there the
# program is only linked.
# (Read whole first: grep -q leaving early would end ldd with SIGPIPE,
# which pipefail counts as the pipeline's failure.)
deps=$(ldd "$prefix/lib/libplc_module.so")
if ! grep -q 'libasan\|libtsan' <<<"$deps"; then
  "$prefix/use" || fail "a program linked through plc-module.pc did not run"
fi

grep -q "^ExecStart=$prefix/bin/plc-host --config $prefix/etc/plc-host/%i.toml serve" \
  "$prefix/lib/systemd/system/plc-host@.service" || fail "the unit does not start the installed plc-host"
# The service manager learns that plc-host is ready and that its cycles
# run, and restarts it when they stop or the task watchdog ends the run.
for line in Type=notify NotifyAccess=main 'WatchdogSec=[0-9]' Restart=on-failure; do
  grep -q "^$line" "$prefix/lib/systemd/system/plc-host@.service" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # verify wants an instance of a template unit.
  cp "$prefix/lib/systemd/system/plc-host@.service" "$prefix/plc-host@test.service"
  msg=$(systemd-analyze verify "$prefix/plc-host@test.service" 2>&1) || fail "systemd-analyze verify: $msg"
  [[ -z $msg ]] || fail "systemd-analyze verify complains: $msg"
else
  echo "systemd-analyze is missing: the unit was not verified"
fi
echo "installed and used from $prefix"
