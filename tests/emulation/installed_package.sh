#!/usr/bin/env bash
# A package of another architecture as an operator on such a machine gets
# it, installed here under emulation: its control fields and lintian, then
# `apt install` (dpkg knows the architecture: scripts/build-cross.sh adds
# it), a nightly run of the installed tolvare on a copy of the sample board,
# and the package's removal.
#   installed_package.sh DEB ARCH SAMPLE_BOARD
# As root. Where a tolvare package is installed already, which this one
# would replace, it fails without touching it.
set -euo pipefail
deb="$(realpath "$1")" arch="$2" sample="$(realpath "$3")"
# The oldest Raspberry Pi core of each architecture, as the build's tests
# emulate it (cmake/aarch64-linux-gnu.cmake, cmake/arm-linux-gnueabihf.cmake).
case "$arch" in
  arm64) cpu=cortex-a53 ;;
  armhf) cpu=cortex-a7 ;;
  *) echo "installed_package: ARCH is arm64 or armhf" >&2; exit 2 ;;
esac
lock=(-o DPkg::Lock::Timeout=900)
fail() { echo "installed_package: $arch: $*" >&2; exit 1; }

# --- the package as it stands ------------------------------------------
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
depends="$(dpkg-deb -f "$deb" Depends)"
names="$(sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<<"$depends")"
# The C++ runtime is linked in: only the C libraries are dependencies.
for p in libc6 zlib1g libdeflate0; do
  grep -qxF "$p" <<<"$names" || fail "no dependency on $p: $depends"
done
! grep -q zopfli <<<"$depends" || fail "a dependency on zopfli: $depends"
tags="$(lintian --allow-root "$deb" 2>&1)" || fail "lintian: $tags"
[ -z "$tags" ] || fail "lintian: $tags"

# --- installed -----------------------------------------------------------
if dpkg-query -W -f='${Status}\n' tolvare 2>/dev/null | grep -q 'ok installed'; then
  fail "a tolvare package is installed already; remove it first"
fi
scratch="$(mktemp -d)"
remove() {
  env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" purge -y -qq "tolvare:$arch" \
    </dev/null >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap remove EXIT
env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq --no-install-recommends \
  "$deb" </dev/null >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt install failed"; }
[ "$(dpkg-query -W -f='${Architecture}' tolvare)" = "$arch" ] || fail "apt installed another tolvare"
# No zopfli of this architecture came along (none can be installed beside
# the native one): the archiver must start without it.
! dpkg-query -W -f='${Status}\n' "libzopfli1:$arch" 2>/dev/null | grep -q 'ok installed' ||
  fail "libzopfli1:$arch is installed"

# The README's Linux board: settings for the package, run as cron does.
board="$scratch/board"
mkdir -p "$board/files"
cp -r "$sample/bulletins" "$board/bulletins"
printf '%s\r\n' 'The Lantern BBS' bulletins files /usr/libexec/tolvare NEWS >"$board/TOLVARE.CFG"
(cd "$board" && env -i PATH=/usr/bin:/bin HOME="$scratch" QEMU_CPU="$cpu" /usr/bin/tolvare </dev/null) \
  >"$scratch/run.log" 2>&1 || { cat "$scratch/run.log" >&2; fail "the run failed"; }
grep -q 'DONE!!!' "$scratch/run.log" || { cat "$scratch/run.log" >&2; fail "the run did not end"; }
unzip -tqq "$board/files/NEWS.ZIP" || fail "the archive does not test whole"
python3 - "$board" <<'PY' || fail "the archive does not hold the board"
import os, sys, zipfile
board = sys.argv[1]
archive = zipfile.ZipFile(os.path.join(board, 'files', 'NEWS.ZIP'))
assert archive.testzip() is None
bulletins = sorted(n for n in os.listdir(os.path.join(board, 'bulletins')) if n.startswith('BULLET'))
assert sorted(archive.namelist()) == sorted(bulletins + ['README.NOW']), archive.namelist()
for name in bulletins:
    assert archive.read(name) == open(os.path.join(board, 'bulletins', name), 'rb').read(), name
assert archive.comment == b'*** Made using TOLVARE V1.0 ***', archive.comment
assert not os.path.exists(os.path.join(board, 'files', 'README.NOW'))
PY
echo "installed_package: $arch: $(basename "$deb") installs, packs the sample board" \
     "($(file -b /usr/libexec/tolvare/pkzip | cut -d, -f1-2)) and is removed"
