#!/usr/bin/env bash
# Builds the standalone application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
GORVEL_CMAKE_ARGS="-DGORVEL_BUILD_TESTS=OFF" GORVEL_BUILD_DIR="$(pwd)/build-app" bash scripts/build.sh --target GorvelTESK_Standalone
exec "build-app/GorvelTESK_artefacts/Release/Standalone/Gorvel TESK" "$@"
