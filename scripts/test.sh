#!/usr/bin/env bash
# Builds and runs every test: once as a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build
# Formatting: it takes a second and names the file.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
(cd build && ctest --output-on-failure -j"$jobs")

scripts/setup.sh build-asan -DTOLVARE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs")

# Every fuzz target, briefly, over its corpus (clang, libFuzzer); they run
# side by side. scripts/fuzz.sh runs them long.
scripts/setup.sh build-fuzz -DTOLVARE_FUZZ=ON -DTOLVARE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVARE_FUZZ_SECONDS=20
(cd build-fuzz && ctest -L fuzz --output-on-failure -j"$jobs")

# --- Windows -----------------------------------------------------------
# The cross build for Windows (mingw-w64) and its package, then its tests
# under Wine: the unit tests, and a board packed by tolvare.exe with Wine's
# cmd.exe, whose archive is held against the Linux build's. One Wine prefix
# for the whole run, made before the tests; its server is ended at the end.
scripts/build-windows.sh build-windows
(
  cd build-windows/build
  export WINEPREFIX="$PWD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  [ -d "$WINEPREFIX" ] || wineboot -i </dev/null >/dev/null 2>&1
  trap 'wineserver -k 2>/dev/null || true' EXIT
  ctest --output-on-failure -j"$(nproc)" </dev/null
)
