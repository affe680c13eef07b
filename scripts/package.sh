#!/usr/bin/env bash
# Makes the Debian package: a release build configured for /usr (the prefix
# under which tolvare looks for its interpreter), then cpack.
#   scripts/package.sh [BUILD_DIR]        (default: build-package)
# Prints the path of the .deb it made.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-package}"
scripts/setup.sh "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTOLVARE_TESTS=OFF -DTOLVARE_SANITIZE=OFF \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now"
rm -f "$build_dir"/tolvare_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$build_dir"/tolvare_*.deb
