#!/usr/bin/env bash
# Configures and builds the project into build/ (Release). Extra arguments go to cmake --build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
build_dir="${GORVEL_BUILD_DIR:-$root/build}"

configure_build "$build_dir" -DCMAKE_BUILD_TYPE=Release ${GORVEL_CMAKE_ARGS:-}

# Linking the LV2 plug-in runs JUCE's helper, which creates the web-view editor: it needs a display.
if [ -n "${DISPLAY:-}" ]; then
  cmake --build "$build_dir" -j"$jobs" "$@"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" cmake --build "$build_dir" -j"$jobs" "$@"
fi
