#!/usr/bin/env bash
# configure_build (scripts/common.sh) removes and remakes only this project's own build folders:
# a folder that is not one stops the script with a message and stays exactly as it was.
# Runs the real common.sh in a small CMake project of its own, with a stand-in set-up that
# names a JUCE tree of the test's choosing.
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

project="$work/project"
mkdir -p "$project/scripts" "$work/juce-a" "$work/juce-b"
cp scripts/common.sh "$project/scripts/"
cat > "$project/scripts/setup.sh" <<'SETUP'
echo "stand-in set-up" >&2
echo "$STAND_IN_JUCE_DIR"
SETUP
cat > "$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(ScriptTest NONE)
set(GORVEL_JUCE_DIR "" CACHE PATH "")
CMAKE

# configure_build in a shell of its own (it exits on refusal), from the project's root.
configure() {  # <juce dir> <build dir>
  (cd "$project" && STAND_IN_JUCE_DIR="$1" && export STAND_IN_JUCE_DIR && source scripts/common.sh && configure_build "$2")
}

# Every file's path, type, size and content.
snapshot() {  # <path>
  if [ -d "$1" ]; then
    (cd "$1" && find . -printf '%p %y %s\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
  else
    ls -l "$1" && sha256sum "$1"
  fi
}

cache_names() {  # <build dir> <juce dir>
  grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$project" "$1/CMakeCache.txt" 2>/dev/null \
    && grep -qxF "GORVEL_JUCE_DIR:PATH=$2" "$1/CMakeCache.txt"
}

expect_refused() {  # <what> <path>
  local before
  before=$(snapshot "$2")
  if configure "$work/juce-a" "$2" >/dev/null 2>"$work/err"; then
    fail "$1: configured"
  fi
  grep -q "is not a build folder of" "$work/err" || fail "$1: no message: $(cat "$work/err")"
  [ "$(snapshot "$2")" = "$before" ] || fail "$1: changed"
}

expect_configured() {  # <what> <build dir> <juce dir>
  configure "$3" "$2" >/dev/null 2>"$work/err" || fail "$1: refused: $(cat "$work/err")"
  cache_names "$2" "$3" || fail "$1: its cache does not name the project and $3"
}

# Folders that are not this project's build folders.
mkdir -p "$work/documents/sub"
echo "notes" > "$work/documents/notes.txt"
echo "more" > "$work/documents/sub/more.txt"
expect_refused "a folder of other files" "$work/documents"

mkdir -p "$work/other-build/CMakeFiles"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nGORVEL_JUCE_DIR:PATH=%s\n' "$work/elsewhere" "$work/juce-b" > "$work/other-build/CMakeCache.txt"
expect_refused "another source folder's build folder" "$work/other-build"

mkdir -p "$work/unmarked/CMakeFiles"
expect_refused "a folder without cache or marker" "$work/unmarked"

echo "text" > "$work/a-file"
expect_refused "a file" "$work/a-file"

# Folders that become build folders.
expect_configured "a new folder" "$work/new/build" "$work/juce-a"
mkdir "$work/empty"
expect_configured "an empty folder" "$work/empty" "$work/juce-a"

# This project's own folder, made with another JUCE tree: made anew.
echo "stale" > "$work/new/build/stale-object"
expect_configured "the project's folder of another JUCE tree" "$work/new/build" "$work/juce-b"
[ ! -e "$work/new/build/stale-object" ] || fail "the folder of another JUCE tree was not made anew"

# The same tree again: configured in place, nothing removed.
echo "kept" > "$work/new/build/object"
expect_configured "the project's folder of the same JUCE tree" "$work/new/build" "$work/juce-b"
[ -e "$work/new/build/object" ] || fail "a folder of the same JUCE tree lost its files"

# A first configure that was interrupted before CMake wrote its cache: still this project's.
mkdir -p "$work/interrupted"
(cd "$project" && STAND_IN_JUCE_DIR="$work/juce-a" && export STAND_IN_JUCE_DIR && source scripts/common.sh \
  && mkdir -p "$work/interrupted/CMakeFiles" && echo "$root" > "$work/interrupted/$build_marker") 2>/dev/null
expect_configured "an interrupted first configure" "$work/interrupted" "$work/juce-a"

exit "$failures"
