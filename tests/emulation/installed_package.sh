#!/usr/bin/env bash
# A package of another architecture as an operator on such a machine gets
# it, installed here under emulation: its control fields and lintian, then
# `apt install` (dpkg knows the architecture: scripts/build-cross.sh adds
# it), a nightly run of the installed tolvare on a copy of the sample board,
# and the package's removal.
#   installed_package.sh DEB ARCH SAMPLE_BOARD
# As root. The install happens in a mount namespace of its own, in which
# /usr, /etc and /var are overlays whose writes go to a throw-away tmpfs:
# apt and dpkg there see the host's packages (the package's dependencies
# are the host's own ARCH libraries) and a private copy of dpkg's database,
# and the host's installed packages, a tolvare among them, stay as they are.
set -euo pipefail
fail() { echo "installed_package: ${arch:-?}: $*" >&2; exit 1; }

# in_private_root DEB ARCH SAMPLE CPU SCRATCH: the install, the night and
# the removal, run by this script itself inside its own mount namespace.
in_private_root() {
  local deb="$1" sample="$3" cpu="$4" scratch="$5" dir
  arch="$2"
  local lock=(-o DPkg::Lock::Timeout=900)
  mount -t tmpfs -o mode=0700 tolvare-root "$scratch/layers"
  for dir in usr etc var; do
    mkdir -p "$scratch/layers/$dir/upper" "$scratch/layers/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/layers/$dir/upper,workdir=$scratch/layers/$dir/work" "/$dir"
  done
  apt() {
    env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" -y -qq --no-install-recommends "$@" \
      </dev/null >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get $1 failed"; }
  }
  # A tolvare of the host's goes first, here only, as an operator's would
  # before another architecture's takes its place.
  if dpkg-query -W -f='${Status}\n' tolvare 2>/dev/null | grep -q 'ok installed'; then
    apt purge tolvare
  fi
  apt install "$deb"
  [ "$(dpkg-query -W -f='${Architecture}' tolvare)" = "$arch" ] || fail "apt installed another tolvare"
  # No zopfli of this architecture came along (none can be installed beside
  # the native one): the archiver must start without it.
  ! dpkg-query -W -f='${Status}\n' "libzopfli1:$arch" 2>/dev/null | grep -q 'ok installed' ||
    fail "libzopfli1:$arch is installed"

  # The README's Linux board: settings for the package, run as cron does.
  local board="$scratch/board"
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
  file -b /usr/libexec/tolvare/pkzip | cut -d, -f1-2 >"$scratch/pkzip.kind"
  apt purge "tolvare:$arch"
  ! dpkg-query -W -f='${Status}\n' tolvare 2>/dev/null | grep -q 'ok installed' ||
    fail "apt left tolvare installed"
}

if [ "${1:-}" = --in-private-root ]; then
  shift
  in_private_root "$@"
  exit
fi

deb="$(realpath "$1")" arch="$2" sample="$(realpath "$3")"
# The oldest Raspberry Pi core of each architecture, as the build's tests
# emulate it (cmake/aarch64-linux-gnu.cmake, cmake/arm-linux-gnueabihf.cmake).
case "$arch" in
  arm64) cpu=cortex-a53 ;;
  armhf) cpu=cortex-a7 ;;
  *) echo "installed_package: ARCH is arm64 or armhf" >&2; exit 2 ;;
esac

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

# --- installed, in a root of its own ---------------------------------------
# What the host has installed of tolvare, before and after: the same.
host_tolvare() {
  dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n' 'tolvare*' 2>/dev/null || true
  sha256sum /usr/bin/tolvare /usr/libexec/tolvare/* 2>/dev/null || true
}
before="$(host_tolvare)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/layers"
unshare --mount --propagation private -- bash "$(realpath "$0")" --in-private-root "$deb" "$arch" "$sample" "$cpu" "$scratch"
[ "$(host_tolvare)" = "$before" ] || fail "the host's tolvare changed: $before -> $(host_tolvare)"
echo "installed_package: $arch: $(basename "$deb") installs, packs the sample board" \
     "($(cat "$scratch/pkzip.kind")) and is removed, in a root of its own"
