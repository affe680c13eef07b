#!/usr/bin/env bash
# Installs those of the Debian packages named that are not installed yet,
# without their recommends, asking nothing: the one way the project's
# scripts install what they need.
#   scripts/install-packages.sh WHO PACKAGE...
# WHO names the script that asks, in the one line shown when anything is
# installed.
set -euo pipefail
who="$1"
shift
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "$who: installing ${missing[*]}"
# Another install may hold the package lock: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -qq </dev/null
# Recommends would pull in documentation, fonts and, for Wine, GStreamer and
# 32-bit libraries; nothing here needs them.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq --no-install-recommends \
  "${missing[@]}" </dev/null
