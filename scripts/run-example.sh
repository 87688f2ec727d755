#!/usr/bin/env bash
# Builds the two commands (nothing else), stores the sample icon shipped in
# examples/ in a fresh storage file out/sample.dat, renders the stored image to
# out/sample.png and shows what the storage now holds. Prints each command it
# runs; ends with pixstow's exit status.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$root/scripts/ensure-deps.sh"
cmake -S "$root" -B "$root/build" -G "$generator" >/dev/null
cmake --build "$root/build" --parallel "$jobs" --target pixstow stowtool >/dev/null

cd "$root"
mkdir -p out
rm -f out/sample.dat out/sample.png
echo "\$ build/bin/pixstow examples/sample.ico out/sample.dat"
set +e
build/bin/pixstow examples/sample.ico out/sample.dat
status=$?
set -e
# Some of the command's messages end without a line break.
((status == 0)) || echo
echo "(pixstow exited with status $status)"
if ((status == 0)); then
  echo "\$ build/bin/stowtool png --scale 4 out/sample.dat~UI_ICON~SAMPLE out/sample.png"
  build/bin/stowtool png --scale 4 out/sample.dat~UI_ICON~SAMPLE out/sample.png
  echo "\$ build/bin/stowtool tree out/sample.dat"
  build/bin/stowtool tree out/sample.dat
fi
exit "$status"
