#!/usr/bin/env bash
# Builds pixstow and runs every test twice: a plain build in build/, and one
# with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
# Exits non-zero when any build or test fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$root/scripts/ensure-deps.sh"

# A generator change (ninja appearing or going) needs a fresh cache.
for folder in build build-asan; do
  cache="$root/$folder/CMakeCache.txt"
  if [[ -f $cache ]] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$cache"; then
    rm -rf "${root:?}/$folder"
  fi
done

echo "== Plain build (build/)"
configure_and_build build -DPIXSTOW_SANITIZE=OFF -DPIXSTOW_WERROR=ON
echo "== Sanitizer build (build-asan/)"
configure_and_build build-asan -DPIXSTOW_SANITIZE=ON -DPIXSTOW_WERROR=ON

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
echo "== Tests, plain build"
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" || status=1
echo "== Tests, sanitizer build"
ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" || status=1

if ((status != 0)); then
  echo "FAILED: see the output above" >&2
fi
exit "$status"
