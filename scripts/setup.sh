#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine: Debian packages (when
# missing) and JUCE 8.0.6 from Debian 13's source package, downloaded once into a cache folder
# outside the clone, unpacked there with the mends of patches/ applied, and reused afterwards.
# Prints the patched JUCE folder as its last line.
set -euo pipefail

JUCE_VERSION="8.0.6+ds-2"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_DIR="${GORVEL_CACHE_DIR:-/var/cache/gorvel-tesk}"
# The downloaded source package, kept so that a new patch set needs no new download.
SOURCE_DIR="$CACHE_DIR/juce-$JUCE_VERSION-source"

# The mends of JUCE's own source, one unified diff per fault, applied in name order.
patch_files() { (cd "$ROOT" && LC_ALL=C ls patches/*.patch); }

# The patched tree is named after the JUCE version and a hash of the patch set: a changed patch
# gives a fresh tree, patched once, and never touches a tree that another patch set made.
patch_set_hash() { (cd "$ROOT" && patch_files | LC_ALL=C xargs sha256sum) | sha256sum | cut -c1-12; }
JUCE_DIR="$CACHE_DIR/juce-$JUCE_VERSION-$(patch_set_hash)"

PACKAGES=(
  build-essential cmake pkg-config dpkg-dev patch ccache
  libasound2-dev libjack-jackd2-dev libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-gnutls-dev
  libflac-dev libvorbis-dev libogg-dev libjpeg-dev libpng-dev zlib1g-dev
  libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxinerama-dev
  libxrandr-dev libxcursor-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The tests' tools: Xvfb and xvfb-run, xprop and xwininfo, pgrep and ps, jackd and jack_lsp,
  # lv2_validate and sord_validate, a window manager, screenshots, the file dialog, the browser.
  xvfb xauth x11-utils xdotool procps imagemagick zenity jackd2 lv2-dev sordi openbox chromium
  # The sanitizer builds (clang, and lld, their linker), and llvm-symbolizer, which names the
  # frames that the suppressions match.
  clang libclang-rt-14-dev lld llvm
)

# Node.js and npm run the page-script lint and tests. Debian's own are installed only where the
# commands are missing: a Node.js installed from elsewhere stays as it is.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing_packages() {
  local installed
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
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

fetch_juce_source() {
  [ -f "$SOURCE_DIR/juce_$JUCE_VERSION.dsc" ] && return 0
  local mirror work
  mirror=$(debian_mirror)
  work=$(mktemp -d)
  chmod 755 "$work"   # apt's download user reads and writes there
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc" "$work/source"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/etc/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$work/etc/sources.list" -o "Dir::Etc::sourceparts=/dev/null"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  echo "setup: fetching JUCE $JUCE_VERSION source package"
  apt-get "${opts[@]}" update -qq
  (cd "$work/source" && apt-get "${opts[@]}" source --download-only "juce=$JUCE_VERSION")
  mkdir -p "$CACHE_DIR"
  rm -rf "$SOURCE_DIR.tmp"
  mv "$work/source" "$SOURCE_DIR.tmp"
  mv -T "$SOURCE_DIR.tmp" "$SOURCE_DIR" 2>/dev/null || rm -rf "$SOURCE_DIR.tmp"
  rm -rf "$work"
}

# Unpacks the source package (with Debian's own patches) into a new folder, applies every patch
# of patches/ with patch -p1, and only then gives the folder its final name: an interrupted or
# failed set-up leaves no half-patched tree behind. A patch that does not apply stops set-up.
make_patched_tree() {
  [ -f "$JUCE_DIR/CMakeLists.txt" ] && return 0
  local work p
  work=$(mktemp -d "$CACHE_DIR/.juce-unpack.XXXXXX")
  dpkg-source -x "$SOURCE_DIR/juce_$JUCE_VERSION.dsc" "$work/tree" >/dev/null 2>&1 \
    || { rm -rf "$work"; echo "setup: could not unpack JUCE $JUCE_VERSION" >&2; exit 1; }
  for p in $(patch_files); do
    if ! patch -d "$work/tree" -p1 --forward --batch --quiet < "$ROOT/$p" >"$work/patch.log" 2>&1; then
      cat "$work/patch.log" >&2
      rm -rf "$work"
      echo "setup: $p does not apply to JUCE $JUCE_VERSION" >&2
      exit 1
    fi
  done
  # Another set-up may have made the same tree meanwhile; either copy is the same.
  mv -T "$work/tree" "$JUCE_DIR" 2>/dev/null || true
  rm -rf "$work"
  [ -f "$JUCE_DIR/CMakeLists.txt" ] || { echo "setup: could not make $JUCE_DIR" >&2; exit 1; }
}

install_missing_packages
fetch_juce_source
make_patched_tree
echo "$JUCE_DIR"
