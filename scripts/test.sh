#!/usr/bin/env bash
# Builds and runs every test: once as a normal build, whose sources
# clang-tidy then checks, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the archiver's tests and the whole job
# once more under ThreadSanitizer. Once the normal build is made, four
# other lanes run beside those stages, on the same cores: each fuzz
# target briefly; the Windows build and its tests under Wine, then
# clang-tidy over its own sources; and the arm64 and the armhf build, each
# with its tests under qemu-user and its package. The run ends when all
# have.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# took WHAT BEGAN: how long WHAT, begun at BEGAN (in $SECONDS), took, and
# when in the run, for the figures in the README's "For developers".
took() {
  echo "test.sh: $1 took $((SECONDS - $2)) s (from $2 s to $SECONDS s of the run)"
}
# stage WHAT: the same for the native stage that ends here.
stage_start=$SECONDS
stage() {
  took "$1" "$stage_start"
  stage_start=$SECONDS
}

# clang-tidy (.clang-tidy) over every source a build compiles, by its
# compile_commands.json: the plain build's, the fuzz targets' and the
# Windows build's own, each after its build. Only what it finds is shown,
# without the colours run-clang-tidy asks for.
tidy() {
  run-clang-tidy -p "$1" -j"$jobs" -quiet "${@:2}" >"$1/clang-tidy.log" 2>&1 || {
    sed 's/\x1b\[[0-9;]*m//g' "$1/clang-tidy.log" | grep -E -A3 '(warning|error):' >&2
    echo "test.sh: clang-tidy found the above" >&2
    exit 1
  }
}

# clang-tidy over the sources that only the Windows build compiles (win32/,
# the win32_* files, tests/windows), by its compile_commands.json, for
# mingw-w64's target. clang finds mingw-w64's C headers but not its
# libstdc++'s (GCC's folder there is 12-posix, not a version), so those are
# g++'s own, in its order: the C++ folders, then clang's built-in headers
# in place of GCC's, then the C library's.
tidy_windows() {
  local mingw_cxx folder mingw_headers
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
}

# --- Windows, beside the native stages ---------------------------------
# The cross build for Windows (mingw-w64) and its package, with the plain
# build's Linux programs, then its tests under Wine: the unit tests, and a
# board packed by tolvare.exe with Wine's cmd.exe, whose archive is held
# against the Linux build's. One Wine prefix for the whole run, made before
# the tests; its server is ended at the end. Then clang-tidy over the
# sources that only the Windows build compiles (tidy_windows). It needs
# nothing of the native stages but the plain build's programs, and much of
# it waits on Wine's process starts, so it runs beside them; its output
# goes to its log, shown when it is done.
windows() {
  local began=$SECONDS
  scripts/build-windows.sh build-windows build
  (
    cd build-windows/build
    export WINEPREFIX="$PWD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    [ -d "$WINEPREFIX" ] || wineboot -i </dev/null >/dev/null 2>&1
    trap 'wineserver -k 2>/dev/null || true' EXIT
    ctest --output-on-failure -j"$jobs" </dev/null
  )
  took "the Windows build and its tests under Wine" "$began"
  began=$SECONDS
  tidy_windows
  took "clang-tidy over the Windows sources" "$began"
}

# --- ARM, beside the native stages ----------------------------------------
# The cross builds for arm64 and armhf (Debian's cross compilers), each in
# a lane of its own on half the cores, with the plain build's programs to
# hold their archives against, and their tests under qemu-user on a
# Raspberry Pi's core: all but the few cases that look at what the emulator
# itself changes (listed in tests/CMakeLists.txt), with the sample board
# packed by each build, byte for byte the plain build's programs' archive.
# The builds leave out the debugging information, which nothing reads
# under emulation and which is a quarter of their compilers' time. Then
# each architecture's package, checked, installed with apt under emulation
# in a root of its own, run on the sample board and removed. Each lane's
# output goes to its log, shown when it is done.
arm_jobs=$(((jobs + 1) / 2))
arm() {
  local deb began=$SECONDS
  export CMAKE_BUILD_PARALLEL_LEVEL="$arm_jobs"
  scripts/build-cross.sh "$1" "build-$1" -DTOLVARE_NATIVE_PROGRAMS="$PWD/build" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
  took "the $1 build" "$began"
  began=$SECONDS
  (cd "build-$1/build" && ctest --output-on-failure -j"$arm_jobs" </dev/null)
  took "the $1 build's tests under qemu-user" "$began"
  began=$SECONDS
  deb="$(scripts/package.sh "$1")"
  tests/emulation/installed_package.sh "$deb" "$1" sample
  took "the $1 package, its install and its night" "$began"
}

# --- fuzzing, beside the native stages -------------------------------------
# Every fuzz target over its corpus (clang, libFuzzer), side by side, each
# from a fixed seed for a fixed number of inputs, so that every run tries
# the same inputs; scripts/fuzz.sh runs them long and unseeded. Then
# clang-tidy over the targets' own sources. Each target runs on one core
# for up to a minute, so the lane goes beside the native stages, whose
# builds fill the cores around it; its output goes to its log.
fuzz() {
  local began=$SECONDS
  scripts/setup.sh build-fuzz -DTOLVARE_FUZZ=ON -DTOLVARE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
    -DTOLVARE_FUZZ_SECONDS=0
  (cd build-fuzz && ctest -L fuzz --output-on-failure -j"$jobs")
  tidy build-fuzz "$PWD/fuzz/"
  took "the fuzz build, its seeded runs and clang-tidy over fuzz/" "$began"
}

# --- the native stages, with the other lanes beside them ------------------
scripts/setup.sh build
# Formatting: it takes a second and names the file.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
stage "the plain build"

mkdir -p build-windows build-arm64 build-armhf build-fuzz
windows >build-windows/test.log 2>&1 &
windows_pid=$!
fuzz >build-fuzz/test.log 2>&1 &
fuzz_pid=$!
arm arm64 >build-arm64/test.log 2>&1 &
arm64_pid=$!
arm armhf >build-armhf/test.log 2>&1 &
armhf_pid=$!

(cd build && ctest --output-on-failure -j"$jobs")
stage "the plain build's tests"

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

# --- the other lanes' ends -------------------------------------------------
# lane NAME PID LOG: waits for the lane and shows its log, and what failed;
# every lane is waited for and shown before a failure stops the run, so
# that one lane's failure hides no other's and leaves none running.
lanes_failed=0
lane() {
  local status=0
  wait "$2" || status=1
  cat "$3"
  [ "$status" -eq 0 ] || { echo "test.sh: $1 failed (above)" >&2; lanes_failed=1; }
}
lane "the Windows lane" "$windows_pid" build-windows/test.log
lane "the fuzz lane" "$fuzz_pid" build-fuzz/test.log
lane "the arm64 lane" "$arm64_pid" build-arm64/test.log
lane "the armhf lane" "$armhf_pid" build-armhf/test.log
[ "$lanes_failed" -eq 0 ] || exit 1
took "the whole run" 0
