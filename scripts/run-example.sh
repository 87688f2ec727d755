#!/usr/bin/env bash
# Builds pixstow and runs it on the sample icon shipped in examples/, storing
# it in a fresh storage file under out/. Shows the command's output and exit
# status, and ends with that status.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$root/scripts/ensure-deps.sh"
configure_and_build build >/dev/null

mkdir -p "$root/out"
rm -f "$root/out/sample.dat"
cd "$root"
echo "\$ build/pixstow examples/sample.ico out/sample.dat Smile"
set +e
build/pixstow examples/sample.ico out/sample.dat Smile
status=$?
set -e
# Some of the command's messages end without a line break.
echo
echo "pixstow exited with status $status"
if [[ -f out/sample.dat ]]; then
  echo "out/sample.dat: $(stat -c %s out/sample.dat) bytes"
else
  echo "out/sample.dat was not written"
fi
exit "$status"
