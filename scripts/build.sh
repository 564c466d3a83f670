#!/usr/bin/env bash
# Configures and builds the project into build/ (Release). Extra arguments go to cmake --build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

juce_dir=$(bash scripts/setup.sh | tail -n 1)

# Share the compiler cache between clones and build folders; the sloppiness lets it cache the
# sources that use the tests' precompiled headers.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
build_dir="${GORVEL_BUILD_DIR:-$root/build}"
jobs=$(nproc)
# Configuring builds JUCE's juceaide tool with a nested "cmake --build", which runs one job at a
# time unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DGORVEL_JUCE_DIR="$juce_dir" ${GORVEL_CMAKE_ARGS:-} >/dev/null

# Linking the LV2 plug-in runs JUCE's helper, which creates the web-view editor: it needs a display.
if [ -n "${DISPLAY:-}" ]; then
  cmake --build "$build_dir" -j"$jobs" "$@"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" cmake --build "$build_dir" -j"$jobs" "$@"
fi
