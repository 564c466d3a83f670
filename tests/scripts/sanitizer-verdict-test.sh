#!/usr/bin/env bash
# The sanitizer run's verdict (scripts/sanitizer-tests.sh verdict) fails on a report file in any
# stage's report folder, whatever the file's name, and prints the report whole; it passes only
# when every folder it reads is there and holds no report. Builds nothing.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/sanitizer-tests.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sanitizer verdict.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export GORVEL_ASAN_BUILD_DIR="$tmp/asan build" GORVEL_TSAN_BUILD_DIR="$tmp/tsan build"
folder() { echo "$tmp/$1 build/sanitizer-reports"; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Empty report folders for both stages.
fresh() { rm -rf "$tmp"/*; mkdir -p "$(folder asan)" "$(folder tsan)"; }

# Runs the verdict on the stages named; sets $out (stdout and stderr) and $status.
run_verdict() { status=0; out=$(bash "$script" verdict "$@" 2>&1) || status=$?; }

report() {  # <text of the report's first line>
  printf '%s\n' "==4242==WARNING: $1" "    #0 0x7f00 in frame_one lib.so" "" \
    "    #1 0x7f01 in frame two (with spaces)" "SUMMARY: $1 (the report's last line)"
}

# A report in one stage's folder: the verdict on that stage and on all of them fails and prints
# the file's name and its whole text; the verdict on the other stage alone passes.
for stage in asan tsan; do
  other=$([ "$stage" = asan ] && echo tsan || echo asan)
  for name in "ubsan.bridge_stress_tests.1234" "asan.Gorvel TESK.5678" "tsan.a  b
c.9"; do
    fresh
    text=$(report "planted in $stage as $name")
    printf '%s\n' "$text" > "$(folder "$stage")/$name"
    for which in "$stage" all; do
      run_verdict "$which"
      [ "$status" -eq 1 ] || fail "verdict $which, report '$name' in $stage: status $status, not 1"
      [[ "$out" == *"$(folder "$stage")/$name"* ]] || fail "verdict $which: the report's file '$name' is not named"
      [[ "$out" == *"$text"* ]] || fail "verdict $which: the report '$name' in $stage is not printed whole"$'\n'"$out"
    done
    run_verdict "$other"
    [ "$status" -eq 0 ] || fail "verdict $other read $stage's folder: status $status"$'\n'"$out"
  done
done

# Reports in both folders: both printed.
fresh
report "first" > "$(folder asan)/ubsan.Gorvel TESK.1"
report "second" > "$(folder tsan)/tsan.processor_tests.2"
run_verdict all
[ "$status" -eq 1 ] || fail "reports in both folders: status $status, not 1"
[[ "$out" == *"$(report first)"* && "$out" == *"$(report second)"* ]] ||
  fail "reports in both folders: not both printed"$'\n'"$out"

# No report: empty folders pass, and so does an empty file (a process that opened its log and
# wrote nothing).
fresh
: > "$(folder tsan)/tsan.empty.3"
run_verdict all
[ "$status" -eq 0 ] || fail "no reports: status $status, not 0"$'\n'"$out"

# A stage's missing folder, or a stage name it does not know, is no verdict of "no reports".
fresh
rm -rf "$(folder tsan)"
run_verdict all
[ "$status" -ne 0 ] || fail "a missing report folder passed"
fresh
run_verdict thread
[ "$status" -ne 0 ] || fail "the verdict on an unknown stage passed"

[ "$failures" -eq 0 ] || { echo "sanitizer-verdict-test: $failures failure(s)" >&2; exit 1; }
echo "sanitizer-verdict-test: passed"
