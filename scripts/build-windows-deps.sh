#!/usr/bin/env bash
# Cross-builds the libraries the Windows build links, as static libraries
# made with Debian's mingw-w64, into one prefix for cmake/mingw-w64-x86_64.cmake:
#   scripts/build-windows-deps.sh [PREFIX]        (default build-windows/deps)
# libdeflate and zopfli come from Debian's source packages, GoogleTest from
# /usr/src/googletest, zlib from libz-mingw-w64-dev. A second run only redoes
# a library whose source version, compiler, toolchain file or recipe changed.
# Environment:
#   TOLVARE_DEPS_WORK     scratch folder (default build-windows/deps-work)
#   TOLVARE_DEPS_REFRESH  1 to fetch the source index again
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$(realpath -m "${1:-$repo/build-windows/deps}")"
work="$(realpath -m "${TOLVARE_DEPS_WORK:-$repo/build-windows/deps-work}")"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
jobs="$(nproc)"
# Bumped whenever the way a library is built here changes, so that a stamp
# made by an older recipe no longer counts.
recipe=1

log() { echo "build-windows-deps: $*" >&2; }
die() { echo "build-windows-deps: $*" >&2; exit 1; }

# --- Debian packages -------------------------------------------------------

packages=(mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
          binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
          dpkg-dev xz-utils make cmake ninja-build pkg-config googletest)

# --- a private apt setup that only knows Debian 12's source packages -------

apt_dir="$work/apt"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Etc::Preferences=$apt_dir/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Acquire::Languages=none"
  # The private folders belong to root; apt's download user could not write them.
  -o "APT::Sandbox::User=root"
)

# Prints "URI KEYRING" of the machine's first enabled entry for bookworm
# main, so the private entry uses the same mirror the machine already trusts.
machine_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' "$f" | awk '
      $1 == "deb" || $1 == "deb-src" {
        key = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) {
            if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\].*/, "", key) }
            if ($i ~ /\]$/) { i++; break }
            i++
          }
        }
        uri = $i; suite = $(i + 1)
        if (suite != "bookworm") next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { print uri, key; exit }
      }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822: one stanza per paragraph; comment lines are not part of it.
    grep -v '^[[:space:]]*#' "$f" | awk -v RS= '
      {
        types = uris = suites = comps = key = ""; enabled = "yes"
        n = split($0, line, "\n")
        for (k = 1; k <= n; k++) {
          field = tolower(line[k]); sub(/:.*/, "", field)
          value = line[k]; sub(/^[^:]*:[[:space:]]*/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suites = value
          else if (field == "components") comps = value
          else if (field == "signed-by") key = value
          else if (field == "enabled") enabled = tolower(value)
        }
        if (enabled == "no" || (" " types " ") !~ / deb /) next
        if ((" " suites " ") !~ / bookworm / || (" " comps " ") !~ / main /) next
        split(uris, u, /[[:space:]]+/)
        if (key !~ /^\//) key = ""
        print u[1], key; exit
      }'
  done
}

setup_private_apt() {
  local mirror keyring
  read -r mirror keyring < <(machine_mirror | head -n 1) || true
  [ -n "${mirror:-}" ] || die "no Debian 12 (bookworm) main entry in /etc/apt/sources.list(.d)"
  keyring="${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
           "$apt_dir/preferences.d"
  : >"$apt_dir/preferences"
  local entry="deb-src [signed-by=$keyring] $mirror bookworm main"
  if [ "$(cat "$apt_dir/sources.list" 2>/dev/null)" != "$entry" ]; then
    echo "$entry" >"$apt_dir/sources.list"
    rm -f "$apt_dir/lists/"*_Sources* "$apt_dir/lists/"*Release*
  fi
  if [ "${TOLVARE_DEPS_REFRESH:-0}" = 1 ] || ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
    log "fetching the source index of bookworm main from $mirror"
    apt-get "${apt_opts[@]}" update -qq </dev/null
  fi
}

# Version of a source package as the private index has it.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

# Unpacks a source package into $work/src/NAME-VERSION (Debian's patches
# applied) and prints that folder.
fetch_source() {
  local name="$1" version="$2" dir="$work/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" "$work/src/download-$name"
    mkdir -p "$work/src/download-$name"
    log "downloading source package $name $version"
    (cd "$work/src/download-$name" &&
       apt-get "${apt_opts[@]}" source -qq "$name=$version" </dev/null >/dev/null)
    local unpacked
    unpacked="$(find "$work/src/download-$name" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    [ -n "$unpacked" ] || die "apt-get source $name left no source folder"
    mv "$unpacked" "$dir"
    rm -rf "$work/src/download-$name"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# --- stamps ----------------------------------------------------------------

# The compiler package's version: a new GCC upload rebuilds everything.
compiler_id() { dpkg-query -W -f='${Version}' "g++-mingw-w64-x86-64-posix"; }

# The toolchain file's flags end up in every object, so its content counts.
toolchain_id() { sha256sum "$toolchain" | cut -c1-16; }

stamp_text() { echo "$1 $2 recipe=$recipe gcc=$(compiler_id) toolchain=$(toolchain_id)"; }

is_built() {
  [ "$(cat "$prefix/share/tolvare-deps/$1.stamp" 2>/dev/null)" = "$(stamp_text "$1" "$2")" ]
}

mark_built() {
  mkdir -p "$prefix/share/tolvare-deps"
  stamp_text "$1" "$2" >"$prefix/share/tolvare-deps/$1.stamp"
}

# --- the libraries ---------------------------------------------------------

# A fresh copy of the source for each build: libdeflate's Makefile builds
# in its source folder, and a half-finished earlier build must not leak in.
fresh_copy() {
  rm -rf "$work/build/$1"
  mkdir -p "$work/build"
  cp -a "$2" "$work/build/$1"
  echo "$work/build/$1"
}

cmake_build() {
  local name="$1" src="$2"
  shift 2
  local build="$work/build/$name"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTOLVARE_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$work/$name.configure.log" 2>&1 ||
    { tail -n 30 "$work/$name.configure.log" >&2; die "$name: configure failed"; }
  cmake --build "$build" -j"$jobs" >"$work/$name.build.log" 2>&1 ||
    { tail -n 30 "$work/$name.build.log" >&2; die "$name: build failed"; }
  cmake --install "$build" >"$work/$name.install.log" 2>&1 ||
    { tail -n 30 "$work/$name.install.log" >&2; die "$name: install failed"; }
}

build_libdeflate() {
  local version="$1" src build
  src="$(fetch_source libdeflate "$version")"
  is_built libdeflate "$version" && { log "libdeflate $version: up to date"; return 0; }
  log "libdeflate $version: building"
  build="$(fresh_copy libdeflate "$src")"
  # Its Makefile names a MinGW static library libdeflatestatic.lib, which
  # -ldeflate would not find; it is installed as libdeflate.a below.
  make -C "$build" -j"$jobs" CC="$triplet-gcc-posix" AR="$triplet-gcc-ar-posix" \
    CFLAGS="-O2" libdeflatestatic.lib >"$work/libdeflate.build.log" 2>&1 ||
    { tail -n 30 "$work/libdeflate.build.log" >&2; die "libdeflate: build failed"; }
  local upstream="${version%-*}"
  install -d "$prefix/lib/pkgconfig" "$prefix/include"
  install -m644 "$build/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  install -m644 "$build/libdeflate.h" "$prefix/include/libdeflate.h"
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" \
      -e "s|@INCDIR@|$prefix/include|" -e "s|@VERSION@|$upstream|" \
      "$build/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
  mark_built libdeflate "$version"
}

build_zopfli() {
  local version="$1" src
  src="$(fetch_source zopfli "$version")"
  is_built zopfli "$version" && { log "zopfli $version: up to date"; return 0; }
  log "zopfli $version: building"
  cmake_build zopfli "$src" -DZOPFLI_BUILD_SHARED=OFF
  mark_built zopfli "$version"
}

build_googletest() {
  local version
  version="$(dpkg-query -W -f='${Version}' googletest)"
  is_built googletest "$version" && { log "googletest $version: up to date"; return 0; }
  log "googletest $version: building"
  cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  mark_built googletest "$version"
}

main() {
  "$repo/scripts/install-packages.sh" build-windows-deps "${packages[@]}" >&2
  setup_private_apt
  local deflate_version zopfli_version
  deflate_version="$(source_version libdeflate)"
  zopfli_version="$(source_version zopfli)"
  [ -n "$deflate_version" ] && [ -n "$zopfli_version" ] ||
    die "the source index has no libdeflate or zopfli; try TOLVARE_DEPS_REFRESH=1"
  build_libdeflate "$deflate_version"
  build_zopfli "$zopfli_version"
  build_googletest
  log "done: $prefix"
}

main "$@"
