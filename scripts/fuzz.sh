#!/usr/bin/env bash
# Fuzzes with libFuzzer (Debian's clang, ASan+UBSan build) and minimises the committed corpus.
# Usage: scripts/fuzz.sh [seconds per target] [target...]
#   targets: saved_state per_instance_state page_events page_scripts (default: all four)
# Runs $GORVEL_FUZZ_PARALLEL targets at a time (default 2), each for the given time (default 600),
# starting from tests/fuzz/corpus/<target>; then merges what they found into a minimal corpus
# (-merge=1) that replaces tests/fuzz/corpus/<target>, keeping its regression-* files (inputs of
# faults found and mended). Crash files land in $work/<target>/.
# Build folder: $GORVEL_FUZZ_BUILD_DIR (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The fuzzers make editors: they share one virtual display.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$@"
fi

seconds="${1:-600}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(saved_state per_instance_state page_events page_scripts)

source scripts/common.sh
build="${GORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
work="${GORVEL_FUZZ_WORK_DIR:-$build/fuzz-work}"
parallel="${GORVEL_FUZZ_PARALLEL:-2}"

CC=clang CXX=clang++ configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGORVEL_SANITIZE=address -DGORVEL_FUZZ=ON
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1"

fuzz_one() {
  local target="$1" dir="$work/$1"
  rm -rf "$dir" && mkdir -p "$dir/found" "$dir/merged"
  echo "fuzz: $target for ${seconds}s"
  "$build/tests/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -dict="$root/tests/fuzz/json.dict" -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/found" "$root/tests/fuzz/corpus/$target" > "$dir/fuzz.log" 2>&1 || {
      echo "fuzz: $target stopped early; see $dir/fuzz.log" >&2; return 1; }
  # Counting edges, not how often each runs, keeps every covered edge in a few hundred files.
  "$build/tests/fuzz/fuzz_$target" -merge=1 -use_counters=0 \
    -artifact_prefix="$dir/" "$dir/merged" "$root/tests/fuzz/corpus/$target" "$dir/found" > "$dir/merge.log" 2>&1
  # The regression-* files (inputs of faults found and mended) stay whatever their coverage.
  mkdir -p "$dir/regressions"
  find "$root/tests/fuzz/corpus/$target" -name 'regression-*' -exec cp {} "$dir/regressions/" \;
  rm -rf "$root/tests/fuzz/corpus/$target"
  mkdir -p "$root/tests/fuzz/corpus/$target"
  cp "$dir/merged/"* "$dir/regressions/"* "$root/tests/fuzz/corpus/$target/" 2>/dev/null || true
  grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|^#[0-9]+.*DONE" "$dir/fuzz.log" | sed "s/^/fuzz: $target: /"
  echo "fuzz: $target: corpus $(ls "$root/tests/fuzz/corpus/$target" | wc -l) files"
}

status=0
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do wait -n || status=1; running=$((running - 1)); done
exit $status
