#!/usr/bin/env bash
# Builds and runs every test: once as a normal build, whose sources
# clang-tidy then checks, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; the archiver's tests and the whole job once
# more under ThreadSanitizer; then each fuzz target briefly. The Windows
# build and its tests under Wine run beside those, and clang-tidy checks
# its own sources once it is done; the arm64 and armhf builds, their tests
# under qemu-user and their packages come last.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# stage WHAT: how long the stage that ends here took, for the figures in
# the README's "For developers".
stage_start=$SECONDS
stage() {
  echo "test.sh: $1 took $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

scripts/setup.sh build
# Formatting: it takes a second and names the file.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# --- Windows, beside the native stages ---------------------------------
# The cross build for Windows (mingw-w64) and its package, then its tests
# under Wine: the unit tests, and a board packed by tolvare.exe with Wine's
# cmd.exe, whose archive is held against the Linux build's. One Wine prefix
# for the whole run, made before the tests; its server is ended at the end.
# It needs nothing of the native stages, and much of it waits on Wine's
# process starts, so it runs beside them from here, once the host's
# packages are in; its output goes to its log, shown when it is done (before
# the ARM stage, which installs packages of its own).
windows() {
  local began=$SECONDS
  scripts/build-windows.sh build-windows
  (
    cd build-windows/build
    export WINEPREFIX="$PWD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    [ -d "$WINEPREFIX" ] || wineboot -i </dev/null >/dev/null 2>&1
    trap 'wineserver -k 2>/dev/null || true' EXIT
    ctest --output-on-failure -j"$jobs" </dev/null
  )
  echo "test.sh: the Windows build and its tests under Wine took $((SECONDS - began)) s, beside the native stages"
}
mkdir -p build-windows
windows >build-windows/test.log 2>&1 &
windows_pid=$!

(cd build && ctest --output-on-failure -j"$jobs")
stage "the plain build and its tests"

# clang-tidy (.clang-tidy) over every source the plain build compiles, by
# its compile_commands.json; the fuzz targets' follow their build below.
# Only what it finds is shown, without the colours run-clang-tidy asks for.
tidy() {
  run-clang-tidy -p "$1" -j"$jobs" -quiet "${@:2}" >"$1/clang-tidy.log" 2>&1 || {
    sed 's/\x1b\[[0-9;]*m//g' "$1/clang-tidy.log" | grep -E -A3 '(warning|error):' >&2
    echo "test.sh: clang-tidy found the above" >&2
    exit 1
  }
}
tidy build
stage "clang-tidy"

scripts/setup.sh build-asan -DTOLVARE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs")
stage "the AddressSanitizer build and its tests"

# The archiver deflates on several threads: its tests and the whole job
# under ThreadSanitizer. Reports also go to files, so that one from an
# archiver whose failure a test expects still fails the run. Only what
# they run is built: the two test folders and the programs they start.
cmake -S . -B build-tsan -G Ninja --log-level=WARNING -DTOLVARE_SANITIZE_THREAD=ON |
  { grep -v '^-- ' || true; }
cmake --build build-tsan -j"$jobs" --target tests/pkzip/all tests/job/all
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
stage "the ThreadSanitizer build and its tests"

# Every fuzz target over its corpus (clang, libFuzzer), side by side, each
# from a fixed seed for a fixed number of inputs, so that every run tries
# the same inputs. scripts/fuzz.sh runs them long and unseeded.
scripts/setup.sh build-fuzz -DTOLVARE_FUZZ=ON -DTOLVARE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVARE_FUZZ_SECONDS=0
(cd build-fuzz && ctest -L fuzz --output-on-failure -j"$jobs")
tidy build-fuzz "$PWD/fuzz/"
stage "the fuzz build and its seeded runs"

windows_status=0
wait "$windows_pid" || windows_status=1
cat build-windows/test.log
[ "$windows_status" -eq 0 ] || { echo "test.sh: the Windows build's tests failed (above)" >&2; exit 1; }
stage "waiting for the Windows build and its tests"

# clang-tidy over the sources that only the Windows build compiles (win32/,
# the win32_* files, tests/windows), by its compile_commands.json, for
# mingw-w64's target. clang finds mingw-w64's C headers but not its
# libstdc++'s (GCC's folder there is 12-posix, not a version), so those are
# g++'s own, in its order: the C++ folders, then clang's built-in headers
# in place of GCC's, then the C library's.
mingw_cxx="$(sed -n '/^ *"command": /{s/^ *"command": "\([^ ]*\) .*/\1/p;q}' \
             build-windows/build/compile_commands.json)"
mingw_headers=(-extra-arg-before=--target=x86_64-w64-mingw32 -extra-arg=-nostdlibinc)
while read -r folder; do
  case "$folder" in
    */include/c++*) mingw_headers+=(-extra-arg=-isystem"$folder") ;;
    */x86_64-w64-mingw32/include) mingw_headers+=(-extra-arg=-idirafter"$folder") ;;
  esac
done < <("$mingw_cxx" -xc++ -E -v /dev/null 2>&1 |
         sed -n '/^#include <...> search starts here:$/,/^End of search list\.$/s/^ //p')
tidy build-windows/build "${mingw_headers[@]}" '(/win32|/tests/windows/)'
stage "clang-tidy over the Windows sources"

# --- ARM ---------------------------------------------------------------
# The cross builds for arm64 and armhf (Debian's cross compilers), side by
# side on half the cores each, and their tests under qemu-user on a
# Raspberry Pi's core: all but the few cases that look at what the emulator
# itself changes (listed in tests/CMakeLists.txt), with the sample board
# packed by each build, byte for byte the plain build's programs' archive.
# Then each architecture's package, checked, installed with apt under
# emulation in a root of its own, run on the sample board and removed.
# Each architecture's output goes to its log, shown when both are done.
arm_jobs=$(((jobs + 1) / 2))
arm() {
  local deb
  export CMAKE_BUILD_PARALLEL_LEVEL="$arm_jobs"
  scripts/build-cross.sh "$1" "build-$1" -DTOLVARE_NATIVE_PROGRAMS="$PWD/build"
  (cd "build-$1/build" && ctest --output-on-failure -j"$arm_jobs" </dev/null)
  deb="$(scripts/package.sh "$1")"
  tests/emulation/installed_package.sh "$deb" "$1" sample
}
arm_status=0
arm_pids=()
for arch in arm64 armhf; do
  mkdir -p "build-$arch"
  arm "$arch" >"build-$arch/test.log" 2>&1 &
  arm_pids+=($!)
done
for i in 0 1; do
  wait "${arm_pids[$i]}" || arm_status=1
done
cat build-arm64/test.log build-armhf/test.log
[ "$arm_status" -eq 0 ] || { echo "test.sh: an ARM build's tests failed (above)" >&2; exit 1; }
stage "the ARM builds, tests and packages"
