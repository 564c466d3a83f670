#!/usr/bin/env bash
# scripts/setup.sh applies the patches exactly or not at all: a patch whose context needs fuzz
# stops set-up, naming the patch, and leaves no tree; the same patch with exact context gives
# the patched tree; set-up stopped in the middle leaves none of its temporary folders.
# Runs set-up from a copy of the project with a patch set of its own and a cache folder of its
# own that shares the JUCE source package already downloaded.
set -euo pipefail
source tests/support/waits.sh

source_package=$(dirname "$(bash scripts/setup.sh 2>/dev/null | tail -n 1)")/juce-8.0.6+ds-2-source
[ -f "$source_package/juce_8.0.6+ds-2.dsc" ] || { echo "no JUCE source package at $source_package" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A project with only set-up and one patch to JUCE's README.md, whose first context line is $1.
make_project() {  # <dir> <first context line>
  mkdir -p "$1/scripts" "$1/patches"
  cp scripts/setup.sh "$1/scripts/"
  cat > "$1/patches/0001-readme.patch" <<PATCH
--- a/README.md
+++ b/README.md
@@ -3,7 +3,7 @@
 $2
 desktop and mobile applications, including VST, VST3, AU, AUv3, AAX and LV2
 audio plug-ins and plug-in hosts. JUCE can be easily integrated with existing
-projects via CMake, or can be used as a project generation tool via the
+projects via CMake (patched by the script test), or can be used as a project generation tool via the
 [Projucer](#the-projucer), which supports exporting projects for Xcode (macOS
 and iOS), Visual Studio, Android Studio, and Linux Makefiles as well as
 containing a source code editor.
PATCH
}

make_cache() {  # <dir>
  mkdir -p "$1"
  ln -s "$source_package" "$1/juce-8.0.6+ds-2-source"
}

leftovers() {  # <cache dir>: everything but the source package
  find "$1" -mindepth 1 -maxdepth 1 ! -name 'juce-8.0.6+ds-2-source' -printf '%f\n'
}

exact_line="JUCE is an open-source cross-platform C++ application framework for creating"

# 1. Context that matches only with fuzz: set-up fails, names the patch, leaves nothing.
make_project "$work/fuzzy" "JUCE is an open-source framework whose first line differs here"
make_cache "$work/cache-fuzzy"
if GORVEL_CACHE_DIR="$work/cache-fuzzy" bash "$work/fuzzy/scripts/setup.sh" >"$work/fuzzy.out" 2>"$work/fuzzy.err"; then
  fail "a patch that needs fuzz was applied"
fi
grep -q "patches/0001-readme.patch does not apply" "$work/fuzzy.err" || fail "the failure does not name the patch: $(cat "$work/fuzzy.err")"
[ -z "$(leftovers "$work/cache-fuzzy")" ] || fail "a refused patch left: $(leftovers "$work/cache-fuzzy")"
[ ! -s "$work/fuzzy.out" ] || fail "a failed set-up printed a tree: $(cat "$work/fuzzy.out")"

# 2. The same patch with exact context: the tree is made, and set-up prints it last.
make_project "$work/exact" "$exact_line"
make_cache "$work/cache-exact"
if tree=$(GORVEL_CACHE_DIR="$work/cache-exact" bash "$work/exact/scripts/setup.sh" 2>"$work/exact.err" | tail -n 1); then
  grep -q "patched by the script test" "$tree/README.md" 2>/dev/null || fail "the exact patch is not in $tree"
  [ "$(leftovers "$work/cache-exact")" = "$(basename "$tree")" ] || fail "set-up left: $(leftovers "$work/cache-exact")"
else
  fail "the exact patch did not apply: $(cat "$work/exact.err")"
fi

# 3. Set-up stopped while it unpacks JUCE removes its temporary folder.
make_cache "$work/cache-stopped"
GORVEL_CACHE_DIR="$work/cache-stopped" bash "$work/exact/scripts/setup.sh" >/dev/null 2>&1 &
setup_pid=$!
unpacking() { compgen -G "$work/cache-stopped/.juce-unpack.*" >/dev/null; }
wait_until --every 0.05 "$(hang_guard_ms 30000)" unpacking || fail "set-up made no unpack folder"
kill -TERM "$setup_pid"
if wait "$setup_pid"; then fail "set-up stopped by SIGTERM exited 0"; fi
[ -z "$(leftovers "$work/cache-stopped")" ] || fail "stopped set-up left: $(leftovers "$work/cache-stopped")"

exit "$failures"
