#!/bin/sh
# One CTest test in two steps: write the editor's injected scripts, then run the JavaScript
# tests of tests/js against them.
# Usage: run-page-script-js-tests.sh <dump tool> <script folder> <node> <source tree>
set -eu

dump_tool=$1
script_dir=$2
node=$3
source_dir=$4

command -v "$node" >/dev/null || { echo "run-page-script-js-tests: $node not found (Debian package nodejs)" >&2; exit 1; }

"$dump_tool" "$script_dir"

cd "$source_dir"
GORVEL_PAGE_SCRIPT_DIR="$script_dir" exec "$node" --test tests/js/
