#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine: Debian packages (when
# missing) and JUCE 8.0.6 from Debian 13's source package, downloaded once into a cache folder
# outside the clone, unpacked there with the mends of patches/ applied, and reused afterwards.
# Runs as root or as a user with sudo: only apt and the writes to a cache folder that the user
# cannot write go through sudo.
# Says what it does on standard error; prints only the patched JUCE folder on standard output.
set -euo pipefail

JUCE_VERSION="8.0.6+ds-2"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_DIR="${GORVEL_CACHE_DIR:-/var/cache/gorvel-tesk}"
# The downloaded source package, kept so that a new patch set needs no new download.
SOURCE_DIR="$CACHE_DIR/juce-$JUCE_VERSION-source"
DEBIAN_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

say() { echo "setup: $*" >&2; }
fail() { say "$*"; exit 1; }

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

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    fail "this step needs root: run as root, or install sudo and allow this user to use it ($*)"
  fi
}

# The cache folder is written as its owner: the calling user when they can write it (or make
# it), root through sudo otherwise (the shared /var/cache folder that a root run made).
cache_writable() {
  local dir="$CACHE_DIR"
  while [ ! -e "$dir" ]; do dir=$(dirname "$dir"); done
  [ -w "$dir" ] && [ -x "$dir" ]
}
if cache_writable; then as_cache_owner() { "$@"; }; else as_cache_owner() { as_root "$@"; }; fi

# Temporary folders of this run, in the cache folder and named after its process id: however
# the run ends (failure, Ctrl-C, kill), they are found and removed, one made a moment before too.
temporary_dir() {  # <what>
  as_cache_owner mktemp -d "$CACHE_DIR/.juce-$1.$$.XXXXXX"
}
remove_temporary_dirs() {
  local dirs=("$CACHE_DIR"/.juce-*."$$".*)
  [ -e "${dirs[0]}" ] || return 0
  as_cache_owner rm -rf "${dirs[@]}" || true
}
trap remove_temporary_dirs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

install_missing_packages() {
  local installed
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Debian's archive as this machine's apt knows it: the repository whose signed release file
# says it is Debian's (origin and label "Debian", so not the security archive or another
# vendor's), with that file's signature made by Debian's archive key. Prints its address.
find_debian_mirror() {
  local uri file metakey suite
  while read -r uri file metakey; do
    # The release file sits beside the index file, named after the same suite.
    suite="$(dirname "$file")/$(basename "$file" | sed "s|_${metakey//\//_}.*||")"
    if { [ -f "${suite}_InRelease" ] && gpgv --keyring "$DEBIAN_KEYRING" "${suite}_InRelease"; } >/dev/null 2>&1 \
       || { [ -f "${suite}_Release.gpg" ] && gpgv --keyring "$DEBIAN_KEYRING" "${suite}_Release.gpg" "${suite}_Release"; } >/dev/null 2>&1; then
      echo "${uri%/}"
      return 0
    fi
  done < <(apt-get indextargets --format '$(REPO_URI) $(FILENAME) $(METAKEY)' 'Origin: Debian' 'Label: Debian' 2>/dev/null || true)
  return 1
}

debian_mirror() {
  [ -f "$DEBIAN_KEYRING" ] || fail "Debian's archive key is missing ($DEBIAN_KEYRING): install the package debian-archive-keyring"
  # Without downloaded package lists apt knows no repository by what it is.
  find_debian_mirror || { as_root apt-get update -qq >&2; find_debian_mirror; } \
    || fail "no apt source serves Debian's archive signed with Debian's key ($DEBIAN_KEYRING);" \
            "add one, e.g. a deb822 entry in /etc/apt/sources.list.d/debian.sources with" \
            "'URIs: http://deb.debian.org/debian', 'Suites: bookworm', 'Components: main'," \
            "'Signed-By: $DEBIAN_KEYRING', then run 'apt-get update'"
}

fetch_juce_source() {
  [ -f "$SOURCE_DIR/juce_$JUCE_VERSION.dsc" ] && return 0
  local mirror work
  mirror=$(debian_mirror)
  as_cache_owner mkdir -p "$CACHE_DIR"
  work=$(temporary_dir download)
  as_cache_owner chmod 755 "$work"   # apt's download user reads and writes there when root runs it
  as_cache_owner mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc" "$work/source"
  echo "deb-src [signed-by=$DEBIAN_KEYRING] $mirror trixie main" \
    | as_cache_owner tee "$work/etc/sources.list" >/dev/null
  local opts=(-o "Dir::Etc::sourcelist=$work/etc/sources.list" -o "Dir::Etc::sourceparts=/dev/null"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  say "downloading JUCE's source package juce $JUCE_VERSION from $mirror"
  as_cache_owner apt-get "${opts[@]}" update -qq >&2
  as_cache_owner env -C "$work/source" apt-get "${opts[@]}" source --download-only "juce=$JUCE_VERSION" >&2
  # Another set-up may have put it in place meanwhile; either copy is the same.
  as_cache_owner mv -T "$work/source" "$SOURCE_DIR" 2>/dev/null || true
  remove_temporary_dirs
  [ -f "$SOURCE_DIR/juce_$JUCE_VERSION.dsc" ] || fail "could not download JUCE $JUCE_VERSION into $SOURCE_DIR"
}

# Unpacks the source package (with Debian's own patches) into a new folder, applies every patch
# of patches/ with patch -p1 and no fuzz (a hunk applies at its context exactly, or not at all),
# and only then gives the folder its final name: an interrupted or failed set-up leaves no
# half-patched tree behind. A patch that does not apply stops set-up.
make_patched_tree() {
  [ -f "$JUCE_DIR/CMakeLists.txt" ] && return 0
  local work p log
  work=$(temporary_dir unpack)
  say "unpacking JUCE $JUCE_VERSION and applying patches/ into $JUCE_DIR"
  log=$(as_cache_owner dpkg-source -x "$SOURCE_DIR/juce_$JUCE_VERSION.dsc" "$work/tree" 2>&1) \
    || { echo "$log" >&2; fail "could not unpack JUCE $JUCE_VERSION"; }
  for p in $(patch_files); do
    say "applying $p"
    log=$(as_cache_owner patch -d "$work/tree" -p1 --forward --batch --fuzz=0 < "$ROOT/$p" 2>&1) \
      || { echo "$log" >&2; fail "$p does not apply to JUCE $JUCE_VERSION"; }
  done
  # Another set-up may have made the same tree meanwhile; either copy is the same.
  as_cache_owner mv -T "$work/tree" "$JUCE_DIR" 2>/dev/null || true
  remove_temporary_dirs
  [ -f "$JUCE_DIR/CMakeLists.txt" ] || fail "could not make $JUCE_DIR"
}

install_missing_packages
fetch_juce_source
make_patched_tree
echo "$JUCE_DIR"
