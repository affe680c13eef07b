#!/usr/bin/env bash
# Cross-builds the three programs and their tests for Linux on ARM with
# Debian 12's cross compilers:
#   scripts/build-cross.sh ARCH [DIR [cmake options...]]
# ARCH is arm64 (aarch64-linux-gnu) or armhf (arm-linux-gnueabihf); DIR is
# build-ARCH by default. DIR then holds build/ (the ARM build; ctest runs its
# tests under qemu-user), deps/ (Debian's libzopfli-dev of ARCH, unpacked,
# for zopfli's static library) and, unless the options turn the tests off,
# native/ (the build machine's own programs, whose archive of a board the
# ARM build's board test holds its own against; the option
# -DTOLVARE_NATIVE_PROGRAMS=FOLDER names such programs built already, the
# plain build's, instead).
#
# It adds ARCH to dpkg's architectures and installs the cross compiler,
# qemu-user-static and ARCH's packages of libdeflate, zlib, the C++ runtime
# and GoogleTest, which are Multi-Arch: same and go beside the native ones;
# before it installs anything it asks apt what that would do, and stops if
# any package would be removed. zopfli's packages have no Multi-Arch field
# (ARCH's would replace the native ones), so they are only unpacked.
# As root it registers qemu-user with binfmt_misc (mounting it where it is
# not), so that the ARM programs a test's program starts run too.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"

die() { echo "build-cross: $*" >&2; exit 1; }
log() { echo "build-cross: $*" >&2; }

arch="${1:-}"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu toolchain=cmake/aarch64-linux-gnu.cmake qemu=aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf toolchain=cmake/arm-linux-gnueabihf.cmake qemu=arm ;;
  *) die "usage: scripts/build-cross.sh arm64|armhf [DIR [cmake options...]]" ;;
esac
shift
dir="${1:-build-$arch}"
shift || true
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
lock=(-o DPkg::Lock::Timeout=900)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- Debian packages -------------------------------------------------------

# lintian for the package's check (tests/emulation/installed_package.sh); the
# build machine's xxhash.h, which every target uses header-only.
native_packages=(g++-$triplet qemu-user-static dpkg-dev lintian libxxhash-dev)
foreign_packages=(libdeflate-dev:$arch zlib1g-dev:$arch libstdc++6:$arch
                  libgtest-dev:$arch libgmock-dev:$arch)

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

install_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    log "adding the architecture $arch to dpkg"
    $sudo dpkg --add-architecture "$arch"
    $sudo apt-get "${lock[@]}" update -qq </dev/null
  fi
  local missing
  mapfile -t missing < <(not_installed "${native_packages[@]}" "${foreign_packages[@]}")
  ((${#missing[@]})) || return 0
  # A package of another architecture that is not Multi-Arch: same takes
  # the native one's place: refuse anything that removes a package.
  local removed
  removed="$(apt-get -s install --no-install-recommends "${missing[@]}" </dev/null 2>&1 |
             sed -n 's/^Remv //p')" || die "apt-get cannot install ${missing[*]}"
  [ -z "$removed" ] || die "installing ${missing[*]} would remove: $removed"
  scripts/install-packages.sh build-cross "${missing[@]}"
}

# --- zopfli, unpacked ------------------------------------------------------

unpack_zopfli() {
  local version stamp="$dir/deps/zopfli.stamp" work="$dir/deps-work"
  version="$(apt-cache show --no-all-versions "libzopfli-dev:$arch" 2>/dev/null |
             awk '/^Version:/ { print $2; exit }')"
  [ -n "$version" ] || die "apt knows no libzopfli-dev:$arch; run apt-get update"
  if [ "$(cat "$stamp" 2>/dev/null)" = "$version" ] &&
     [ -f "$dir/deps/usr/lib/libzopfli.a" ]; then
    return 0
  fi
  log "unpacking libzopfli-dev:$arch $version into $dir/deps"
  rm -rf "$dir/deps" "$work"
  mkdir -p "$dir/deps" "$work"
  # The download is a plain file here, never an install.
  (cd "$work" && apt-get -qq -o APT::Sandbox::User=root download "libzopfli-dev:$arch=$version" \
     </dev/null)
  dpkg-deb -x "$work"/libzopfli-dev_*.deb "$dir/deps"
  rm -rf "$work"
  [ -f "$dir/deps/usr/lib/libzopfli.a" ] || die "libzopfli-dev:$arch has no usr/lib/libzopfli.a"
  echo "$version" >"$stamp"
}

# --- binfmt_misc -----------------------------------------------------------

register_emulator() {
  local binfmt=/proc/sys/fs/binfmt_misc entry="qemu-$qemu"
  if [ -e "$binfmt/$entry" ]; then
    grep -qx enabled "$binfmt/$entry" || { echo 1 | $sudo tee "$binfmt/$entry" >/dev/null; }
    return 0
  fi
  # The build and the package need no emulator: without one only the
  # tests that start ARM programs from ARM programs fail, so say so and go on.
  local why=""
  if [ "$(id -u)" -ne 0 ]; then
    why="not root"
  elif [ ! -e "$binfmt/register" ] && ! mount -t binfmt_misc binfmt_misc "$binfmt"; then
    why="binfmt_misc cannot be mounted on $binfmt"
  elif ! cat "/usr/lib/binfmt.d/$entry.conf" >"$binfmt/register"; then
    why="binfmt_misc refused qemu-$qemu"
  fi
  if [ -n "$why" ]; then
    log "$why: qemu-$qemu is not registered with binfmt_misc, so the tests that start"
    log "$arch programs from $arch programs will fail; as root, run this script once"
    return 0
  fi
  log "registered $(sed -n 's/^interpreter //p' "$binfmt/$entry") for $arch programs"
}

# dpkg's architectures, apt and binfmt_misc are the host's: two of these
# scripts at once (scripts/test.sh builds arm64 and armhf side by side)
# take turns there.
(
  flock 9
  install_packages
  register_emulator
) 9>"${TMPDIR:-/tmp}/tolvare-build-cross.lock"
unpack_zopfli

# The tests hold the ARM build's archives against the native programs',
# those named by the options' -DTOLVARE_NATIVE_PROGRAMS or else built here.
native_options=()
if ! grep -qx -e '-DTOLVARE_TESTS=OFF' -e '-DTOLVARE_NATIVE_PROGRAMS=.*' \
       < <(printf '%s\n' "$@"); then
  scripts/setup.sh "$dir/native" -DTOLVARE_TESTS=OFF
  native_options=(-DTOLVARE_NATIVE_PROGRAMS="$dir/native")
fi

cmake -S . -B "$dir/build" -G Ninja --log-level=WARNING \
  -DCMAKE_TOOLCHAIN_FILE="$top/$toolchain" -DTOLVARE_CROSS_DEPS="$dir/deps" \
  "${native_options[@]}" "$@" | { grep -v '^-- ' || true; }
cmake --build "$dir/build" -j"$jobs"
echo "build-cross: $dir/build"
