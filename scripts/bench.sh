#!/usr/bin/env bash
# Builds the benchmark program in release mode (build-bench/) and prints one
# table: each workload, this project's median, the peer's median measured in
# the same run (SQLite, the sqlite3 program, the plain file, a copy), their
# ratio and the target. Then runs `stowtool check` on one storage file of
# every kind the benchmarks wrote. Then, when the filter matches P1 or P2,
# the pictures' table: colour error and import speed against ImageMagick
# (bench/picture_bench.cpp).
#
#   scripts/bench.sh [--repetitions=N] [--filter=REGEX] [--keep]
#
#   --repetitions=N  repetitions per benchmark, for the medians (default 5)
#   --filter=REGEX   run only the benchmarks whose names match (e.g. 'W1|W4';
#                    each W5 benchmark starts 200 processes a repetition)
#   --keep           keep the work folder (files, logs, results.json)
#
# Installs what it needs with apt-get when missing. Exit status 0 when every
# benchmark ran and read back what it wrote and every storage file passed the
# check; 1 otherwise. Targets that do not hold show in the table, not here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

repetitions=5
filter=.
keep=0
for argument in "$@"; do
  case "$argument" in
    --repetitions=*) repetitions="${argument#*=}" ;;
    --filter=*) filter="${argument#*=}" ;;
    --keep) keep=1 ;;
    -h | --help)
      sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench.sh: unknown argument: $argument" >&2
      exit 2
      ;;
  esac
done
if ! [[ $repetitions =~ ^[1-9][0-9]*$ ]]; then
  echo "bench.sh: --repetitions needs a whole number above 0" >&2
  exit 2
fi

# The project's build tools, then what only the benchmarks need.
"$root/scripts/ensure-deps.sh"
missing=()
[[ -f /usr/include/benchmark/benchmark.h ]] || missing+=(libbenchmark-dev)
[[ -f /usr/include/sqlite3.h ]] || missing+=(libsqlite3-dev)
command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
command -v mogrify >/dev/null 2>&1 || missing+=(imagemagick)
command -v rsvg-convert >/dev/null 2>&1 || missing+=(librsvg2-bin)
if [[ -f $root/stowtool/CMakeLists.txt && ! -f /usr/include/png.h ]]; then
  missing+=(libpng-dev)
fi
if ((${#missing[@]} > 0)); then
  echo "Installing missing benchmark dependencies: ${missing[*]}" >&2
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || {
      echo "bench.sh: ${missing[*]} missing, and not root to install them" >&2
      exit 1
    }
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

build="$root/build-bench"
cache="$build/CMakeCache.txt"
if [[ -f $cache ]] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$cache"; then
  rm -rf "$build"
fi
echo "== Building the benchmarks (Release, $build)" >&2
cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DPIXSTOW_BENCH=ON -DPIXSTOW_TESTS=OFF -DPIXSTOW_SANITIZE=OFF >/dev/null
cmake --build "$build" --target pixstow_bench --parallel "$jobs" >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/pixstow-bench.XXXXXX")"
finish() {
  if ((keep)); then
    echo "Work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

echo "== Running the benchmarks ($repetitions repetitions each, in random order)" >&2
status=0
"$build/bench/pixstow_bench" --work_dir="$work" \
  --benchmark_filter="$filter" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/results.json" --benchmark_out_format=json || status=1

echo
echo "Storage files written by the benchmarks, checked with stowtool check:"
samples=("$work"/samples/*.dat)
if [[ ! -e ${samples[0]} ]]; then
  echo "- none written"
elif [[ ! -f $root/stowtool/CMakeLists.txt ]]; then
  echo "- not checked: this tree has no stowtool"
  status=1
elif ! cmake --build "$build" --target stowtool --parallel "$jobs" >"$work/stowtool-build.log" 2>&1; then
  echo "- not checked: stowtool does not build; the first errors:"
  grep -m 5 -E 'error|FAILED' "$work/stowtool-build.log" | sed 's/^/    /'
  status=1
else
  for file in "${samples[@]}"; do
    if output="$("$build/bin/stowtool" check "$file" 2>&1)"; then
      echo "- $(basename "$file"): ok"
    else
      echo "- $(basename "$file"): FAILED"
      printf '%s\n' "$output" | head -n 20 | sed 's/^/    /'
      status=1
    fi
  done
fi

if [[ -f $root/stowtool/CMakeLists.txt ]] && printf 'P1\nP2\n' | grep -Eq -- "$filter"; then
  echo
  if cmake --build "$build" --target pixstow_picture_bench --parallel "$jobs" >"$work/picture-build.log" 2>&1; then
    "$build/bench/pixstow_picture_bench" "$root/tests/data/pictures" "$work/pictures" "$repetitions" || status=1
  else
    echo "Pictures: the benchmark does not build; the first errors:"
    grep -m 5 -E 'error|FAILED' "$work/picture-build.log" | sed 's/^/    /'
    status=1
  fi
fi
exit "$status"
