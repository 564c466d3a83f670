#!/usr/bin/env bash
# Sanitizer runs with Debian's clang:
#   asan  the whole CTest suite under AddressSanitizer + UndefinedBehaviorSanitizer (the fuzzing
#         corpus replay among it);
#   tsan  the tests labelled "threading" under ThreadSanitizer (only their executables are built).
# Usage: scripts/sanitizer-tests.sh [asan|tsan|all]   (default: all)
#        scripts/sanitizer-tests.sh verdict [asan|tsan|all]   (the verdict alone, on the report
#                                                              folders as they are; builds nothing)
# Build folders: $GORVEL_ASAN_BUILD_DIR (default build-asan), $GORVEL_TSAN_BUILD_DIR (build-tsan);
# $GORVEL_JOBS sets the build's parallelism (default: the number of cores).
# Every process of a stage, the web views' child processes included, writes its sanitizer reports
# to files in the stage's report folder, <build folder>/sanitizer-reports. Each stage's commands run
# with that stage's sanitizer options and no others. After the stages, the verdict reads the report
# folders of every stage that ran: the run fails when any report was written, whatever the tests'
# own verdicts, and prints every report whole.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
supp="$root/tests/sanitizers"

build_dir() {  # <stage>
  case "$1" in
    asan) echo "${GORVEL_ASAN_BUILD_DIR:-$root/build-asan}" ;;
    tsan) echo "${GORVEL_TSAN_BUILD_DIR:-$root/build-tsan}" ;;
  esac
}

reports_dir() {  # <stage>
  echo "$(build_dir "$1")/sanitizer-reports"
}

# Prints every report in the report folders of the given stages and fails when there is any.
# Report files are named after the process, and the standalone application's name holds a space.
verdict() {  # <stage...>
  local status=0 stage dir r reports
  for stage in "$@"; do
    dir=$(reports_dir "$stage")
    if [ ! -d "$dir" ]; then
      echo "sanitizer-tests: $stage: no report folder $dir" >&2
      status=1
      continue
    fi
    reports=()
    mapfile -d '' -t reports < <(find "$dir" -type f -size +0 -print0 | sort -z)
    for r in "${reports[@]}"; do echo "---- $r"; cat "$r"; done
    if [ ${#reports[@]} -gt 0 ]; then
      echo "sanitizer-tests: $stage wrote ${#reports[@]} sanitizer report(s) in $dir" >&2
      status=1
    else
      echo "sanitizer-tests: $stage: no sanitizer reports"
    fi
  done
  return $status
}

usage() {
  echo "usage: $0 [asan|tsan|all] | $0 verdict [asan|tsan|all]" >&2
  exit 2
}

set_stages() {  # <asan|tsan|all>
  case "$1" in
    asan|tsan) stages=("$1") ;;
    all) stages=(asan tsan) ;;
    *) usage ;;
  esac
}

if [ "${1:-}" = verdict ]; then
  [ $# -le 2 ] || usage
  set_stages "${2:-all}"
  verdict "${stages[@]}"
  exit
fi

[ $# -le 1 ] || usage
set_stages "${1:-all}"
source scripts/common.sh

# Runs a command on a display (Xvfb's when there is none) with the given sanitizer options and no
# others: none inherited from the caller, none left by another stage. The sanitizers read each
# other's variables too (ThreadSanitizer takes a log_path from UBSAN_OPTIONS), so a stray one would
# send reports into another folder.
run_with() {  # [NAME=value...] command [args...]
  local clean=(env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS -u TSAN_OPTIONS)
  if [ -n "${DISPLAY:-}" ]; then
    "${clean[@]}" "$@"
  else
    xvfb-run -a -s "-screen 0 1920x1080x24" "${clean[@]}" "$@"
  fi
}

configure() {  # <build dir> <address|thread> [cmake arguments...]
  CC=clang CXX=clang++ configure_build "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGORVEL_SANITIZE="$2" "${@:3}"
}

# The stages that started their tests, whose report folders the verdict reads.
ran=()

run_asan() {
  local build reports
  build=$(build_dir asan)
  reports=$(reports_dir asan)
  rm -rf "$reports"
  configure "$build" address || return 1
  # Linking the LV2 plug-in runs JUCE's helper, which creates the web-view editor. The build's
  # own helper runs are not tests: no leak check there.
  run_with ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" -j"$jobs" || return 1

  mkdir -p "$reports"
  ran+=(asan)
  (cd "$build" && run_with \
    ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:detect_leaks=1:handle_abort=1" \
    UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:report_error_type=1" \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
    ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 1800)
}

run_tsan() {
  local build reports
  build=$(build_dir tsan)
  reports=$(reports_dir tsan)
  rm -rf "$reports"

  # WebKit's child process of the web-view cases runs from the regular build's bridge_tests:
  # ThreadSanitizer holds back the signals with which WebKit's collector stops the page's threads,
  # and a page in an instrumented child hangs now and then. The cases check the host's side.
  local child="${GORVEL_BUILD_DIR:-$root/build}/tests/bridge/bridge_tests"
  bash scripts/build.sh --target bridge_tests || return 1
  configure "$build" thread -DGORVEL_WEBVIEW_CHILD="$child" || return 1

  # The executables of the tests labelled "threading" (built before ctest can name them).
  run_with cmake --build "$build" -j"$jobs" --target gorvel_threading_tests || return 1

  mkdir -p "$reports"
  ran+=(tsan)
  (cd "$build" && run_with \
    TSAN_OPTIONS="log_path=$reports/tsan:log_exe_name=1:suppressions=$supp/tsan.supp:second_deadlock_stack=1" \
    ctest --output-on-failure --no-tests=error -L threading -j"$jobs" --timeout 1800)
}

# The stages are called as "run_x || status=1", which turns off set -e inside them: each step
# that must stop its stage says so with "|| return 1".
status=0
for stage in "${stages[@]}"; do
  "run_$stage" || status=1
done
verdict "${ran[@]}" || status=1
exit $status
