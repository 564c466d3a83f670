#!/bin/bash
# Runs a host test in a process group of its own and, once it has ended (a crash included),
# ends every process still left in that group. JUCE's web-view helper process does not notice
# that its host has died: it then spins on its closed pipe at full CPU until it is killed.
set -m
"$@" &
test_pid=$!
trap 'kill -TERM -- -$test_pid 2>/dev/null' INT TERM HUP

wait $test_pid
status=$?

kill -TERM -- -$test_pid 2>/dev/null
exit $status
