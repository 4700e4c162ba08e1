#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need; skips what is present.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-test}
# lame encodes uploads and speech files; nodejs runs the speech script tts.js, which speaks with
# espeak-ng (no network needed).
# nodejs runs the web API's scripts; their npm modules (mysql2 for the search scripts) are installed
# below with npm.
pkgs=(build-essential cmake pkg-config qtbase5-dev libqt5sql5-mysql libqt5websockets5-dev
      libsqlcipher-dev sqlcipher lame nodejs espeak-ng)
if [ "$mode" = test ]; then
  pkgs+=(mariadb-server mariadb-client redis-server redis-tools sox sqlite3 python3 openssl chromium
         clang libclang-rt-dev clang-format iproute2)
fi
# npm comes with some Node.js builds and as its own package with Debian's.
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

# Browser libraries of the document root: pinned in scripts/web/package-lock.json, copied into
# docroot/js/vendor (not kept in git), so pages never load code from elsewhere at run time. The
# browser tests' driver (playwright-core, run against Debian's chromium) likewise in tests/browser.
npm_packages() {
  if [ ! -f scripts/web/node_modules/.package-lock.json ] ||
     [ scripts/web/package-lock.json -nt scripts/web/node_modules/.package-lock.json ]; then
    npm ci --prefix scripts/web --no-audit --no-fund --loglevel=error
  fi
  local lame=scripts/web/node_modules/@breezystack/lamejs
  mkdir -p docroot/js/vendor
  cp "$lame/dist/lamejs.iife.js" docroot/js/vendor/lamejs.js
  cp "$lame/LICENSE" docroot/js/vendor/LAME-LICENSE.txt
  if [ "$mode" = test ] && { [ ! -f tests/browser/node_modules/.package-lock.json ] ||
     [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; }; then
    npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
  fi
  # The search scripts' modules (mysql2) in scripts/node_modules, which the build links beside
  # speakerd.
  if [ ! -f scripts/node_modules/.package-lock.json ] ||
     [ scripts/package-lock.json -nt scripts/node_modules/.package-lock.json ]; then
    npm ci --prefix scripts --omit=dev --no-audit --no-fund --loglevel=error
  fi
  return 0
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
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
npm_packages
exit 0
