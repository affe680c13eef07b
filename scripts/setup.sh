#!/usr/bin/env bash
# Installs what the build needs (Debian 12), then configures and builds.
#   scripts/setup.sh [BUILD_DIR [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler (its ThreadSanitizer runtime comes with it), the format check
# and the build tools; GoogleTest; the archiver's libraries; the ZIP clients
# the tests read archives with; cpack's Debian package (dpkg-shlibdeps and
# file work out its dependencies); groff and man for the manual page's
# tests; clang and its runtimes for the fuzz build; clang-tidy.
packages=(g++ clang-format clang-tidy cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libdeflate-dev libzopfli-dev libxxhash-dev zlib1g-dev unzip zip python3 p7zip-full libarchive-tools
          dpkg-dev file groff-base man-db clang libclang-rt-14-dev)
scripts/install-packages.sh setup "${packages[@]}"

build_dir="${1:-build}"
shift || true
# Only the progress lines go: warnings and errors are shown.
cmake -S . -B "$build_dir" -G Ninja --log-level=WARNING "$@" | { grep -v '^-- ' || true; }
cmake --build "$build_dir" -j"$(nproc)"
