#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need; skips what is present.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail
mode=${1:-test}
# lame encodes uploads and speech files; nodejs runs the speech script tts.js, which speaks with
# espeak-ng (no network needed).
pkgs=(build-essential cmake pkg-config qtbase5-dev libqt5sql5-mysql libqt5websockets5-dev
      libsqlcipher-dev sqlcipher lame nodejs espeak-ng)
if [ "$mode" = test ]; then
  pkgs+=(mariadb-server mariadb-client redis-server redis-tools sox sqlite3 python3 openssl)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
# Service packages must not start their system-wide daemons; the tests run their own instances.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ $created_policy -eq 1 ] && $SUDO rm -f "$policy"
exit 0
