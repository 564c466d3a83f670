#!/usr/bin/env bash
# The two roads to the page, host track -> page and MIDI device -> page, measured on two builds
# side by side: throughput (the lowest offered rate that loses messages, the highest end-to-end
# rate), p50/p99 latency at 1,000 messages a second, and CPU time per 1,000 messages at 10,000 a
# second (this process, the web view's helper, WebKit's processes). It measures and never fails on
# a figure.
#
#   bench/page-roads.sh BEFORE_BUILD AFTER_BUILD [ROUNDS, default 3]
#
# Each build folder is configured with -DGORVEL_BUILD_MEASUREMENTS=ON and has the target
# bridge_measurements built (under xvfb-run). For a "before" folder on JUCE without the newer
# mends: copy the unpatched source that scripts/setup.sh keeps (<cache>/juce-<version>-source),
# apply patches/ only up to the last mend wanted (`patch -p1 --fuzz=0`, in name order), and
# configure a fresh folder with -DGORVEL_JUCE_DIR=<that copy>.
# The runs alternate (before, after, before, after, ...) so that both builds see the same machine;
# pin the whole script with taskset to measure on fewer cores. Raw output and the table are kept
# in $PAGE_ROADS_OUT (default: a new temporary folder).
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD [ROUNDS]" >&2; exit 2; }
builds=("$1" "$2")
names=(before after)
rounds="${3:-3}"
out="${PAGE_ROADS_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/page-roads.XXXXXX")}"
mkdir -p "$out"

for b in "${builds[@]}"; do
  [ -x "$b/tests/bridge/bridge_measurements" ] || { echo "no $b/tests/bridge/bridge_measurements" >&2; exit 2; }
done

filter='Measure.C_*:Measure.D_*:Measure.E_*:Measure.F_*'
echo "cores: $(nproc) usable; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

for ((r = 1; r <= rounds; ++r)); do
  for i in 0 1; do
    raw="$out/round$r-${names[i]}.txt"
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >"$raw"
    echo "round $r/${rounds}: ${names[i]} (${builds[i]})"
    xvfb-run -a -s "-screen 0 1920x1080x24" "${builds[i]}/tests/bridge/bridge_measurements" \
      --gtest_filter="$filter" >>"$raw" 2>&1 || echo "  exited $?; see $raw"
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# One "figure value" line for each figure of a run's output.
figures_of() {
  awk '
    function after(word,   i) { for (i = 1; i < NF; ++i) if ($i == word) return $(i + 1); return "?" }
    function summary(road,   loss, best) {
      loss = "none"
      if (match($0, /first loss at offered [^\/]+/)) loss = substr($0, RSTART + 22, RLENGTH - 22)
      best = "?"
      if (match($0, /highest end to end [0-9.]+/)) best = sprintf("%.0f", substr($0, RSTART + 19, RLENGTH - 19))
      print road "_first_loss_at_offered_per_s", loss
      print road "_highest_end_to_end_per_s", best
    }
    function cpu(road) {
      print road "_cpu_ms_per_1000_process", after("process")
      print road "_cpu_ms_per_1000_helper", after("helper")
      print road "_cpu_ms_per_1000_webkit", after("processes")
    }
    /host track summary:/                  { summary("host") }
    /device input summary:/                { summary("device") }
    /host track, .*CPU per 1000/           { cpu("host") }
    /device input, .*CPU per 1000/         { cpu("device") }
    /processBlock -> midimessage handler/  { print "host_p50_ms", after("p50"); print "host_p99_ms", after("p99") }
    /device input -> midimessage handler/  { print "device_p50_ms", after("p50"); print "device_p99_ms", after("p99") }
  ' "$1"
}

# The median of the values (a rate that never lost sorts above every number), then each round's.
cell() {
  local median
  median=$(printf '%s\n' "$@" | awk '{ k = ($1 == "none") ? 1e300 : ($1 == "max") ? 1e299 : ($1 == "?") ? -1 : $1; print k, $1 }' \
           | sort -g | awk '{ v[NR] = $2 } END { print v[int((NR + 1) / 2)] }')
  printf '%-8s [%s]' "$median" "$*"
}

{
  printf '\n%-36s %-36s %s\n' "figure (median [each round])" "before: ${builds[0]}" "after: ${builds[1]}"
  for f in {host,device}_{first_loss_at_offered_per_s,highest_end_to_end_per_s,p50_ms,p99_ms} \
           {host,device}_cpu_ms_per_1000_{process,helper,webkit}; do
    row=()
    for i in 0 1; do
      values=()
      for ((r = 1; r <= rounds; ++r)); do
        values+=("$(figures_of "$out/round$r-${names[i]}.txt" | awk -v f="$f" '$1 == f && ! found { print $2; found = 1 } END { if (! found) print "?" }')")
      done
      row+=("$(cell "${values[@]}")")
    done
    printf '%-36s %-36s %s\n' "$f" "${row[0]}" "${row[1]}"
  done
  echo "(latency: page wall clock minus send time; the page clock ticks in 1-ms steps)"
} | tee "$out/table.txt"
echo "raw output: $out"
