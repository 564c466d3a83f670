#!/bin/sh
# Validates an LV2 bundle's Turtle files with Debian's lv2_validate (sord_validate against the
# installed LV2 vocabularies). Passes only when every file of the bundle was read and the
# validator found zero errors.
#
# lv2_validate passes its arguments on unquoted and skips (without failing) files that it cannot
# open, so the bundle's files are validated from a copy in a folder whose path has no spaces.
set -eu

bundle=${1:?usage: lv2-validate.sh <bundle.lv2>}
for tool in lv2_validate:lv2-dev sord_validate:sordi; do
  command -v "${tool%%:*}" >/dev/null || { echo "lv2-validate: ${tool%%:*} not found (Debian package ${tool#*:})" >&2; exit 1; }
done
[ -f "$bundle/manifest.ttl" ] || { echo "no manifest.ttl in $bundle" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$bundle"/*.ttl "$work/"

status=0
lv2_validate "$work"/*.ttl >"$work/report.txt" 2>&1 || status=$?
cat "$work/report.txt"

if grep -q "^Skipping file $work/" "$work/report.txt"; then
  echo "lv2-validate: the validator skipped files of the bundle" >&2
  exit 1
fi

summary=$(grep -E '^Found [0-9]+ errors' "$work/report.txt" || true)
[ -n "$summary" ] || { echo "lv2-validate: no summary from lv2_validate (exit $status)" >&2; exit 1; }
[ "$status" -eq 0 ] || exit "$status"

case "$summary" in
  "Found 0 errors"*) exit 0 ;;
  *) exit 1 ;;
esac
