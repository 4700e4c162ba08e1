#!/usr/bin/env bash
# Installs what is missing, builds speakerd and runs it in the foreground from ./run/, the working
# directory that holds its config.ini, the encrypted database file, unuse.conf, crash records and
# the web document root etc/docroot (the console at the address printed before the start).
# With an argument, that file is used as the configuration instead.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSPEAKER_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target speakerd speakerctl devsim
mkdir -p run/etc/docroot
if [ ! -f run/config.ini ]; then
  # First run: the sample configuration, with the server's local address detected at each start
  # (ISLOCALHOST) so that devices on the network are told where to connect and fetch files.
  # LocalIP gets the address detected now, which that detection then replaces.
  sed -e 's/^;ISLOCALHOST=false$/ISLOCALHOST=true/' config.ini > run/config.ini
  if url=$(build/release/tools/speakerctl/speakerctl url --config run/config.ini); then
    host=${url#*://}
    sed -i "s/^;LocalIP=\$/LocalIP=${host%%[:/]*}/" run/config.ini
  fi
  echo "run/config.ini made from config.ini (local address detected at start)."
fi
# The pages shipped with the server replace their older copies; everything else there (uploads,
# speech files, images) stays.
cp -R docroot/. run/etc/docroot/
# The search script that runs in the working directory.
cp -f build/release/app/find.so run/find.so
cfg=()
[ $# -gt 0 ] && cfg=("$(realpath "$1")")
config=${cfg[0]:-run/config.ini}
if url=$(build/release/tools/speakerctl/speakerctl url --config "$config"); then
  echo "Console: $url"
  echo "First account: build/release/tools/speakerctl/speakerctl adduser NAME --config $config"
fi
cd run
exec ../build/release/app/speakerd "${cfg[@]}"
