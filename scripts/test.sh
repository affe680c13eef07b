#!/usr/bin/env bash
# Builds and runs every test: once as a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; the archiver's tests and
# the whole job once more under ThreadSanitizer; then each fuzz target briefly.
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

# The archiver deflates on several threads: its tests and the whole job
# under ThreadSanitizer. Reports also go to files, so that one from an
# archiver whose failure a test expects still fails the run.
scripts/setup.sh build-tsan -DTOLVARE_SANITIZE_THREAD=ON
tsan_reports="$PWD/build-tsan/tsan-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
tsan_status=0
for tests in pkzip job; do
  TSAN_OPTIONS="halt_on_error=1 log_path=$tsan_reports/report" \
    ctest --test-dir "build-tsan/tests/$tests" --output-on-failure -j"$jobs" || tsan_status=1
done
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "ThreadSanitizer reported the above" >&2
  tsan_status=1
fi
[ "$tsan_status" -eq 0 ] || exit 1

# Every fuzz target over its corpus (clang, libFuzzer), side by side, each
# from a fixed seed for a fixed number of inputs, so that every run tries
# the same inputs. scripts/fuzz.sh runs them long and unseeded.
scripts/setup.sh build-fuzz -DTOLVARE_FUZZ=ON -DTOLVARE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVARE_FUZZ_SECONDS=0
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

# --- ARM ---------------------------------------------------------------
# The cross builds for arm64 and armhf (Debian's cross compilers), and their
# tests under qemu-user on a Raspberry Pi's core: all but the few cases that
# look at what the emulator itself changes (listed in tests/CMakeLists.txt),
# with the sample board packed by each build, byte for byte the native
# programs' archive.
# Then each architecture's package, checked, installed with apt under
# emulation, run on the sample board and removed.
arm_start=$SECONDS
for arch in arm64 armhf; do
  scripts/build-cross.sh "$arch" "build-$arch"
  (cd "build-$arch/build" && ctest --output-on-failure -j"$jobs" </dev/null)
  deb="$(scripts/package.sh "$arch")"
  tests/emulation/installed_package.sh "$deb" "$arch" sample
done
echo "test.sh: the ARM builds, tests and packages took $((SECONDS - arm_start)) s"
