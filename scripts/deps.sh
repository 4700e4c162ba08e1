#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need; skips what is present.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail
mode=${1:-test}
# nodejs runs the search scripts; their npm modules (mysql2) come with npm, installed below into
# scripts/node_modules, which the build links beside speakerd.
pkgs=(build-essential cmake pkg-config qtbase5-dev libqt5sql5-mysql libqt5websockets5-dev
      libsqlcipher-dev sqlcipher nodejs)
if [ "$mode" = test ]; then
  pkgs+=(mariadb-server mariadb-client redis-server redis-tools lame sox sqlite3 python3)
fi
# Some node builds carry their own npm; Debian's node needs the package.
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
scripts_dir=$(cd "$(dirname "$0")" && pwd)
npm_modules() {
  [ -f "$scripts_dir/node_modules/mysql2/package.json" ] && return 0
  echo "installing npm modules of the search scripts"
  (cd "$scripts_dir" && npm ci --omit=dev --no-audit --no-fund --loglevel=error)
}
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  npm_modules
  exit 0
fi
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
npm_modules
exit 0
