#!/usr/bin/env bash
# Replays the page-script corpus with the given command, which writes the editor's injected
# script for every input into $GORVEL_FUZZ_SCRIPT_DIR, then has Node compile each script without
# running it (as node --check does; here as a classic script, which is how the web view runs it).
# Usage: check-page-scripts.sh <replay command> [arguments...]
set -euo pipefail

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

GORVEL_FUZZ_SCRIPT_DIR="$dir" "$@"

node -e '
const fs = require("fs"), path = require("path"), vm = require("vm");
const dir = process.argv[1];
const files = fs.readdirSync(dir).filter((f) => f.endsWith(".js"));
let failed = 0;
for (const file of files) {
    try {
        new vm.Script(fs.readFileSync(path.join(dir, file), "utf8"), { filename: file });
    } catch (e) {
        failed++;
        console.error(file + ": " + e.message);
    }
}
console.log(files.length + " injected scripts compiled, " + failed + " failed");
process.exit(files.length > 0 && failed === 0 ? 0 : 1);
' "$dir"
