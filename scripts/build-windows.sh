#!/usr/bin/env bash
# Cross-builds tolvare.exe and pkzip.exe for 64-bit Windows with Debian 12's
# mingw-w64, statically (no DLL beside them), and packs them with the README
# and a sample TOLVARE.CFG into tolvare-1.0-win64.zip, with our own pkzip
# (a Linux build of it).
#   scripts/build-windows.sh [DIR [LINUX_PROGRAMS]]
# DIR is build-windows by default. It then holds tolvare.exe, pkzip.exe,
# tolvare-1.0-win64.zip, and build/ (the Windows build, its tests and a
# Wine prefix once they have run), deps/ (libdeflate, zopfli and GoogleTest
# built from Debian's source packages) and, unless LINUX_PROGRAMS names a
# folder of them built already (a plain build's), linux/: the Linux
# programs, the pkzip that packs and the three that the board test
# compares with.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
dir="${1:-build-windows}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
linux="${2:-}"

# What the Linux programs, the package's check and the tests need; the deps
# script installs the cross tools and Wine.
packages=(g++ cmake ninja-build pkg-config libdeflate-dev libxxhash-dev zlib1g-dev unzip python3 tmux)
scripts/install-packages.sh build-windows "${packages[@]}"
scripts/build-windows-deps.sh "$dir/deps"

# The Linux programs: pkzip packs the package, and the Windows build's board
# test sets their archive of a board beside the Windows one.
if [ -z "$linux" ]; then
  linux="$dir/linux"
  cmake -S . -B "$linux" -G Ninja -DTOLVARE_TESTS=OFF >/dev/null
  cmake --build "$linux" --target tolvare tolvare-command pkzip
fi
linux="$(cd "$linux" && pwd)"
for program in tolvare tolvare-command pkzip; do
  [ -x "$linux/$program" ] || { echo "build-windows: no $program in $linux" >&2; exit 1; }
done

cmake -S . -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DTOLVARE_WINDOWS_DEPS="$dir/deps" -DTOLVARE_LINUX_PROGRAMS="$linux" >/dev/null
cmake --build "$dir/build" -j"$(nproc)"
cp "$dir/build/tolvare.exe" "$dir/build/pkzip.exe" "$dir/"

# Only DLLs that every Windows has.
for exe in tolvare.exe pkzip.exe; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$dir/$exe" | sed -n 's/^\s*DLL Name: //p' | sort -u)"
  foreign="$(grep -viE '^(kernel32|msvcrt|shell32|user32|advapi32)\.dll$' <<<"$dlls" || true)"
  if [ -n "$foreign" ]; then
    echo "build-windows: $exe needs DLLs that Windows lacks: $foreign" >&2
    exit 1
  fi
  echo "build-windows: $dir/$exe needs only $(tr '\n' ' ' <<<"$dlls")"
done

# The package, made by our own archiver.
stage="$dir/package"
rm -rf "$stage" "$dir/tolvare-1.0-win64.zip"
mkdir -p "$stage"
cp "$dir/tolvare.exe" "$dir/pkzip.exe" "$stage/"
sed 's/\r*$/\r/' README.md >"$stage/README.TXT"
printf '%s\r\n' 'The Night Owl BBS' 'C:\BBS\TEXT' 'C:\BBS\FILES' 'C:\TOLVARE' NEWS >"$stage/TOLVARE.CFG"
"$linux/pkzip" "$dir/tolvare-1.0-win64.zip" -A "$stage/tolvare.exe" "$stage/pkzip.exe" \
  "$stage/README.TXT" "$stage/TOLVARE.CFG" </dev/null
# As an unzipper sees it: whole, the four files, the texts with CR LF.
unzip -tq "$dir/tolvare-1.0-win64.zip"
python3 - "$dir/tolvare-1.0-win64.zip" "$stage" <<'PY'
import sys, zipfile
package = zipfile.ZipFile(sys.argv[1])
assert package.testzip() is None
names = ['tolvare.exe', 'pkzip.exe', 'README.TXT', 'TOLVARE.CFG']
assert package.namelist() == names, package.namelist()
for name in names:
    assert package.read(name) == open(sys.argv[2] + '/' + name, 'rb').read(), name
for name in ['README.TXT', 'TOLVARE.CFG']:
    text = package.read(name)
    assert text.count(b'\n') == text.count(b'\r\n') > 0, name
assert package.read('tolvare.exe')[:2] == b'MZ'
PY
echo "build-windows: $dir/tolvare-1.0-win64.zip"
