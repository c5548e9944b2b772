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
for h in plc_generated.h iec_functions.h iec_conversions.h iec_long_time.h iec_value.h; do
  [[ -n "$(find "$prefix" -name "$h" -path '*plc-module*')" ]] || { echo "$h is not installed" >&2; exit 1; }
done
"$plc_build" -o "$prefix/p.so" --emit-cpp "$prefix/cpp" "$prefix/p.st"
grep -q 'R_TRIG_body__' "$prefix/cpp/p_application.cpp"
[[ -f "$prefix/p.json" ]]
grep -q '"symbol": "var0"' "$prefix/p.json"
echo "installed plc-build built a module"

# Another CMake project finds the package in the prefix and builds a module
# of an example with plc_add_module; the installed plc-host runs it.
if [[ -x "$prefix/bin/plc-host" ]]; then
  source_dir=$(cd "$(dirname "$0")/../.." && pwd)
  project="$prefix/scratch"
  mkdir -p "$project"
  cp "$source_dir/examples/traffic_light/traffic_light.st" "$source_dir/examples/traffic_light/traffic_light.scn" "$project/"
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES C)
find_package(plc-module 0.1 CONFIG REQUIRED)
foreach(t plc-module::module plc-module::headers plc-module::runtime plc-module::plc-build plc-module::plc-host)
  if(NOT TARGET ${t})
    message(FATAL_ERROR "${t} is not imported")
  endif()
endforeach()
message(STATUS "plc-build: ${PLC_BUILD_EXECUTABLE}")
plc_add_module(traffic SOURCES traffic_light.st)
# A program that links the shipped module through its imported target.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/use.c
  "#include <plc_module.h>\nint main(void) { return GetLogCount(0) == 0 ? 0 : 1; }\n")
add_executable(use ${CMAKE_CURRENT_BINARY_DIR}/use.c)
target_link_libraries(use PRIVATE plc-module::module)
CMAKE
  # Nothing but the prefix: no hint of the build tree.
  "$cmake" -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" >"$project/configure.log" 2>&1 ||
    { cat "$project/configure.log" >&2; echo "find_package(plc-module) failed from another project" >&2; exit 1; }
  "$cmake" --build "$project/build" >"$project/build.log" 2>&1 ||
    { cat "$project/build.log" >&2; echo "the other project did not build" >&2; exit 1; }
  [[ -f "$project/build/traffic.so" && -f "$project/build/traffic.json" ]] ||
    { echo "plc_add_module made no module" >&2; exit 1; }
  grep -q -- "-- plc-build: $prefix/bin/plc-build\$" "$project/configure.log" ||
    { cat "$project/configure.log" >&2; echo "PLC_BUILD_EXECUTABLE is not the installed plc-build" >&2; exit 1; }
  # A sanitized module needs its runtime loaded first: there the program is only linked.
  # (Read whole first: grep -q leaving early would end ldd with SIGPIPE,
  # which pipefail counts as the pipeline's failure.)
  deps=$(ldd "$prefix/lib/libplc_module.so")
  if ! grep -q 'libasan\|libtsan' <<<"$deps"; then
    "$project/build/use" || { echo "a program linked with plc-module::module did not run" >&2; exit 1; }
  fi
  # A version the package does not claim to be compatible with is refused.
  cat >"$project/too_new.cmake" <<'CMAKE'
find_package(plc-module 99 CONFIG QUIET)
if(plc-module_FOUND)
  message(FATAL_ERROR "version 99 was accepted")
endif()
CMAKE
  "$cmake" -DCMAKE_PREFIX_PATH="$prefix" -P "$project/too_new.cmake" ||
    { echo "the version file accepts any version" >&2; exit 1; }
  out=$(cd "$project" && "$prefix/bin/plc-host" --module build/traffic.so --no-retain run --no-control traffic_light.scn 2>&1) ||
    { echo "plc-host did not run the module the other project built: $out" >&2; exit 1; }
  grep -q "result: every expectation held" <<<"$out" || { echo "$out" >&2; exit 1; }
  echo "another project found the package, built a module and plc-host ran it"
fi
