#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan, UBSan) in build-fuzz/ and runs
# each for the given number of seconds, as many at once as there are cores.
#
#   scripts/fuzz.sh [seconds] [fuzzer...]     default: 60 seconds, every fuzzer
#
# Each fuzzer starts from its seed corpus fuzz/corpus/<name>/ and the inputs
# of fuzz/regressions/<name>/; what it adds is kept in build-fuzz/corpus/<name>/
# (copy an interesting input into the repository by hand). A crash, leak,
# time-out or finding is written as build-fuzz/artifacts/<name>/crash-* etc.;
# keep it as fuzz/regressions/<name>/<short-name> once fixed. Logs:
# build-fuzz/logs/<name>.log. Prints, for each fuzzer, the executions and the
# coverage (cov: edges, ft: features) from libFuzzer's final lines.
# For the picture fuzzer it also prints, from a replay of the corpus it ended
# with, the coverage edges inside each decoder of image/ (libFuzzer's
# -print_coverage; needs llvm-symbolizer). Exits non-zero when a fuzzer found
# something.
#
# "mount" (part of the default list) is no libFuzzer target: it runs the
# mount's random-operations stress (tests/mount_test, a real FUSE mount
# beside a host folder) from the plain build/ for about as long, about ten
# steps a second (MOUNT_STRESS_STEPS sets the number), once the fuzzers end;
# its log is build-fuzz/logs/mount.log.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds="${1:-60}"
shift || true
all=(icon picture storage_walk check sequence recover repair mount)
requested=("$@")
((${#requested[@]} > 0)) || requested=("${all[@]}")
fuzzers=()
stress=0
for name in "${requested[@]}"; do
  if [[ $name == mount ]]; then stress=1; else fuzzers+=("$name"); fi
done

"$root/scripts/ensure-deps.sh" --fuzz

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DPIXSTOW_FUZZ=ON -DPIXSTOW_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=()
for name in "${fuzzers[@]}"; do targets+=("${name}_fuzzer"); done
((${#targets[@]} == 0)) || cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local name="$1"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  local seeds=()
  for folder in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [[ -d $folder ]] && seeds+=("$folder")
  done
  "$build/fuzz/${name}_fuzzer" "$corpus" "${seeds[@]}" \
    -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts" \
    >"$build/logs/$name.log" 2>&1
}

declare -A status=()
running=0
pids=()
names=()
for name in "${fuzzers[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $name: ${seconds}s, log in build-fuzz/logs/$name.log"
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  running=$((running + 1))
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status[${names[$i]}]=ok; else status[${names[$i]}]=FOUND; failed=1; fi
done

if ((stress)); then
  steps="${MOUNT_STRESS_STEPS:-$((seconds * 10))}"
  echo "== mount: $steps random steps, log in build-fuzz/logs/mount.log"
  mkdir -p "$build/logs"
  cmake -S "$root" -B "$root/build" -G "$generator" >/dev/null
  cmake --build "$root/build" --parallel "$jobs" --target mount_test stowtool >/dev/null
  if MOUNT_STRESS_STEPS="$steps" "$root/build/tests/mount_test" --gtest_filter='*RandomOperations*' \
    >"$build/logs/mount.log" 2>&1; then
    echo "mount          ok     $steps steps"
  else
    echo "mount          FOUND  (see build-fuzz/logs/mount.log)"
    failed=1
  fi
fi

echo
((${#fuzzers[@]} == 0)) || printf '%-14s %-6s %14s %10s %10s\n' fuzzer result executions cov ft
for name in "${fuzzers[@]}"; do
  log="$build/logs/$name.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || true)
  printf '%-14s %-6s %14s %10s %10s\n' "$name" "${status[$name]}" "${runs:-?}" "${cov:-?}" "${ft:-?}"
done

# Coverage inside the picture decoders: functions' edges summed a file.
for name in "${fuzzers[@]}"; do
  [[ $name == picture ]] || continue
  log="$build/logs/$name.coverage"
  inputs=("$build/corpus/$name")
  for folder in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [[ -d $folder ]] && inputs+=("$folder")
  done
  "$build/fuzz/${name}_fuzzer" "${inputs[@]}" -runs=0 -print_coverage=1 >"$log" 2>&1 || true
  echo
  echo "coverage edges of the $name fuzzer's corpus inside image/ (log in build-fuzz/logs/$name.coverage):"
  awk '/^(COVERED|UNCOVERED)_FUNC:/ {
         file = $NF; sub(/:[0-9]+$/, "", file)
         if (file !~ /\/image\//) next
         sub(/.*\/image\//, "image/", file)
         for (i = 1; i < NF; ++i) if ($i == "edges:") split($(i + 1), e, "/")
         covered[file] += e[1]; total[file] += e[2]
       }
       END { for (f in total) printf "  %-28s %6d of %6d\n", f, covered[f], total[f] }' "$log" | sort
done
exit "$failed"
