#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites (real JUCE code on virtual MIDI devices,
# web views under Xvfb) and the page-script suites (Node and headless Chromium), then the
# sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh >/dev/null

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

bash scripts/build.sh

npm run --silent lint:js

(cd "$root/build" && xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 900)

# The whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer, and the threading
# cases under ThreadSanitizer (clang builds in build-asan/ and build-tsan/).
bash scripts/sanitizer-tests.sh all
