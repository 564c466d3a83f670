#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine:
# Debian packages (when missing) and JUCE 8.0.6 from Debian 13's source package,
# unpacked once into a cache folder outside the clone and reused afterwards.
set -euo pipefail

JUCE_VERSION="8.0.6+ds-2"
CACHE_DIR="${GORVEL_CACHE_DIR:-/var/cache/gorvel-tesk}"
JUCE_DIR="$CACHE_DIR/juce-$JUCE_VERSION"

PACKAGES=(
  build-essential cmake pkg-config dpkg-dev ccache
  libasound2-dev libjack-jackd2-dev libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-gnutls-dev
  libflac-dev libvorbis-dev libogg-dev libjpeg-dev libpng-dev zlib1g-dev
  libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxinerama-dev
  libxrandr-dev libxcursor-dev libgl-dev
  xvfb xauth x11-utils xdotool imagemagick zenity
  libgtest-dev libgmock-dev libbenchmark-dev

  clang libclang-rt-14-dev
  chromium jackd2 lv2-dev sordi openbox x11-utils
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Debian mirror this machine already uses, read from its own apt sources.
debian_mirror() {
  local uri=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v -- '-security' | head -n 1 || true)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(grep -E '^deb ' /etc/apt/sources.list | grep -v -- '-security' | awk '{for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' | head -n 1 || true)
  fi
  [ -n "$uri" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }
  echo "${uri%/}"
}

fetch_juce() {
  [ -f "$JUCE_DIR/CMakeLists.txt" ] && return 0
  local mirror work
  mirror=$(debian_mirror)
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/etc/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$work/etc/sources.list" -o "Dir::Etc::sourceparts=/dev/null"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  echo "setup: fetching JUCE $JUCE_VERSION source package"
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" source --download-only "juce=$JUCE_VERSION")
  mkdir -p "$CACHE_DIR"
  rm -rf "$JUCE_DIR.tmp"
  (cd "$work" && dpkg-source -x ./*.dsc "$JUCE_DIR.tmp" >/dev/null)
  mv "$JUCE_DIR.tmp" "$JUCE_DIR"
  rm -rf "$work"
}

# JUCE 8.0.6's Linux web view waits forever for a helper process that it had to kill with
# SIGTERM (its loop only ends on a normal exit), which freezes the host or application that
# closes the editor. Stop waiting once the helper is gone, whichever way it ended.
patch_juce() {
  local f="$JUCE_DIR/modules/juce_gui_extra/native/juce_WebBrowserComponent_linux.cpp"
  grep -q "WIFSIGNALED (status)" "$f" && return 0
  perl -0pi -e 's/waitpid \(childProcess, &status, 0\);\s*\n\s*if \(WIFEXITED \(status\)\)/if (waitpid (childProcess, &status, 0) < 0 || WIFEXITED (status) || WIFSIGNALED (status))/' "$f"
  grep -q "WIFSIGNALED (status)" "$f" || { echo "setup: could not patch $f" >&2; exit 1; }
}

install_missing_packages
fetch_juce
patch_juce
echo "$JUCE_DIR"
