#!/usr/bin/env bash
# Installs what is missing, builds speakerd and runs it in the foreground from ./run/, the working
# directory that holds its config.ini, the encrypted database file, unuse.conf, crash records and
# the web document root etc/docroot.
# With an argument, that file is used as the configuration instead.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSPEAKER_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target speakerd
mkdir -p run/etc/docroot
[ -f run/config.ini ] || cp config.ini run/config.ini
# The pages shipped with the server; files already there (edited or uploaded) are kept.
cp -rn docroot/. run/etc/docroot/
# The search script that runs in the working directory.
cp -f build/release/app/find.so run/find.so
cfg=()
[ $# -gt 0 ] && cfg=("$(realpath "$1")")
cd run
exec ../build/release/app/speakerd "${cfg[@]}"
