#!/usr/bin/env bash
# Sanitizer runs with Debian's clang:
#   asan  the whole CTest suite under AddressSanitizer + UndefinedBehaviorSanitizer (the fuzzing
#         corpus replay among it);
#   tsan  the tests labelled "threading" under ThreadSanitizer (only their executables are built).
# Usage: scripts/sanitizer-tests.sh [asan|tsan|all]   (default: all)
# Build folders: $GORVEL_ASAN_BUILD_DIR (default build-asan), $GORVEL_TSAN_BUILD_DIR (build-tsan);
# $GORVEL_JOBS sets the build's parallelism (default: the number of cores).
# Every process of a run, the web views' child processes included, writes its sanitizer reports
# to files; the run fails when any report was written, whatever the tests' own verdicts.
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
source scripts/common.sh
supp="$root/tests/sanitizers"

on_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}

configure() {  # <build dir> <address|thread>
  CC=clang CXX=clang++ configure_build "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGORVEL_SANITIZE="$2"
}

# Fails when the folder holds a sanitizer report; prints them. Report files are named after the
# process, and the standalone application's name holds a space.
check_reports() {  # <report dir> <name>
  local reports=() r
  mapfile -d '' -t reports < <(find "$1" -type f -size +0 -print0 | sort -z)
  if [ ${#reports[@]} -gt 0 ]; then
    for r in "${reports[@]}"; do echo "---- $r"; cat "$r"; done
    echo "sanitizer-tests: $2 wrote ${#reports[@]} sanitizer report(s)" >&2
    return 1
  fi
  echo "sanitizer-tests: $2: no sanitizer reports"
}

run_asan() {
  local build="${GORVEL_ASAN_BUILD_DIR:-$root/build-asan}"
  local reports="$build/sanitizer-reports"
  configure "$build" address || return 1
  # Linking the LV2 plug-in runs JUCE's helper, which creates the web-view editor. The build's
  # own helper runs are not tests: no leak check there.
  ASAN_OPTIONS=detect_leaks=0 on_display cmake --build "$build" -j"$jobs" || return 1

  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:detect_leaks=1:handle_abort=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:report_error_type=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"

  local status=0
  (cd "$build" && on_display ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 1800) || status=$?
  check_reports "$reports" "ASan+UBSan" || status=1
  return $status
}

run_tsan() {
  local build="${GORVEL_TSAN_BUILD_DIR:-$root/build-tsan}"
  local reports="$build/sanitizer-reports"
  configure "$build" thread || return 1

  # The executables of the tests labelled "threading" (built before ctest can name them).
  on_display cmake --build "$build" -j"$jobs" --target gorvel_threading_tests || return 1

  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="log_path=$reports/tsan:log_exe_name=1:suppressions=$supp/tsan.supp:second_deadlock_stack=1"

  local status=0
  (cd "$build" && on_display ctest --output-on-failure --no-tests=error -L threading -j"$jobs" --timeout 1800) || status=$?
  check_reports "$reports" "TSan" || status=1
  return $status
}

# The runs are called as "run_x || status=$?", which turns off set -e inside them: each step
# that must stop its run says so with "|| return 1".
status=0
case "$what" in
  asan) run_asan || status=$? ;;
  tsan) run_tsan || status=$? ;;
  all)  run_asan || status=$?; run_tsan || status=$? ;;
  *)    echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
exit $status
