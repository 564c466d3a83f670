# Waits of the shell tests (bash), sourced by them. A wait that only guards against a hang
# stretches as hangGuardMs (MachineSpeed.h) stretches the C++ tests' waits: 4 times in a sanitizer
# build, and twice more on fewer than 4 usable cores. CTest gives every test the build's figures
# (gorvel_test_hang_guards in tests/CMakeLists.txt):
#   GORVEL_SANITIZER_BUILD          1 in a sanitizer build (taken as 0 when unset, as when a script
#                                   is run by hand)
#   GORVEL_WEB_HELPER_EXIT_WAIT_MS  how long the web view's helper has to exit after "quit"

# The cores this process may run on, as sched_getaffinity counts them (taskset and cgroup sets
# count); without the OpenMP variables, which nproc would obey instead.
usable_cores() {
  env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc
}

# Prints the wait, stretched for the build and the machine.
hang_guard_ms() {  # <milliseconds>
  local ms=$1
  if [ "${GORVEL_SANITIZER_BUILD:-0}" = 1 ]; then ms=$((ms * 4)); fi
  if [ "$(usable_cores)" -lt 4 ]; then ms=$((ms * 2)); fi
  echo "$ms"
}

# The same in whole seconds, rounded up, for tools that take seconds.
hang_guard_s() {  # <seconds>
  local ms
  ms=$(hang_guard_ms $(($1 * 1000)))
  echo $(((ms + 999) / 1000))
}

# The longest the standalone application may take to quit once asked: its web view's helper gets
# the build's exit wait to leave by itself, then SIGTERM and 500 ms more before SIGKILL. Around
# those waits the application shuts itself down, which only a hang guard bounds.
app_quit_wait_ms() {
  if [ -z "${GORVEL_WEB_HELPER_EXIT_WAIT_MS:-}" ]; then
    echo "waits.sh: GORVEL_WEB_HELPER_EXIT_WAIT_MS is not set: CTest sets it (tests/CMakeLists.txt)" >&2
    return 1
  fi
  echo $((GORVEL_WEB_HELPER_EXIT_WAIT_MS + 500 + $(hang_guard_ms 15000)))
}

# The wall clock in milliseconds, read without starting a process.
now_ms() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((t / 1000))
}

sleep_ms() {  # <milliseconds>
  sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"
}

# Runs the command every 0.1 s (or every S seconds) until it succeeds or the time is up; fails
# when the time ran out. The command runs in this shell, so it may set variables.
wait_until() {  # [--every S] <milliseconds> <command> [args...]
  local every=0.1
  if [ "$1" = --every ]; then every=$2; shift 2; fi
  local deadline=$(($(now_ms) + $1))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep "$every"
  done
}
