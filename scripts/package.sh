#!/usr/bin/env bash
# Makes the Debian package: a release build configured for /usr (the prefix
# under which tolvare looks for its interpreter), then cpack.
#   scripts/package.sh [ARCH] [BUILD_DIR]
# Without ARCH, or with the build machine's own, for the build machine's
# architecture in BUILD_DIR, build-package by default. With ARCH arm64 or
# armhf, a cross build (scripts/build-cross.sh) in BUILD_DIR/build,
# build-package-ARCH by default, whose package is moved up into BUILD_DIR.
# Prints the path of the .deb it made.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=""
case "${1:-}" in
  arm64 | armhf) arch="$1"; shift ;;
  "$(dpkg --print-architecture)") shift ;;
  *)
    # Another architecture's name is no build folder: refuse it rather than
    # make the build machine's package in a folder of that name.
    if [ -n "${1:-}" ] && grep -qx -- "$1" < <(dpkg-architecture -L 2>/dev/null); then
      echo "package.sh: no cross build for $1 (arm64 and armhf only)" >&2
      exit 2
    fi
    ;;
esac
release=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
         -DTOLVARE_TESTS=OFF -DTOLVARE_SANITIZE=OFF
         "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
         "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now")
if [ -n "$arch" ]; then
  package_dir="${1:-build-package-$arch}"
  build_dir="$package_dir/build"
  scripts/build-cross.sh "$arch" "$package_dir" "${release[@]}" >&2
else
  package_dir="${1:-build-package}"
  build_dir="$package_dir"
  scripts/setup.sh "$build_dir" "${release[@]}"
fi
rm -f "$build_dir"/tolvare_*.deb "$package_dir"/tolvare_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
[ "$build_dir" = "$package_dir" ] || mv "$build_dir"/tolvare_*.deb "$package_dir/"
ls "$package_dir"/tolvare_*.deb
