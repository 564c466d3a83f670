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
patch_web_view_kill_wait() {
  local f="$JUCE_DIR/modules/juce_gui_extra/native/juce_WebBrowserComponent_linux.cpp"
  grep -q "WIFSIGNALED (status)" "$f" && return 0
  perl -0pi -e 's/waitpid \(childProcess, &status, 0\);\s*\n\s*if \(WIFEXITED \(status\)\)/if (waitpid (childProcess, &status, 0) < 0 || WIFEXITED (status) || WIFSIGNALED (status))/' "$f"
  grep -q "WIFSIGNALED (status)" "$f" || { echo "setup: could not patch $f" >&2; exit 1; }
}

# JUCE 8.0.6's X11 embedding posts a resize callback holding a raw pointer to itself; when a host
# closes the editor before the callback runs, it runs on freed memory and crashes the host.
# Let the callback check that its component still exists.
patch_xembed_resize_callback() {
  local f="$JUCE_DIR/modules/juce_gui_extra/native/juce_XEmbedComponent_linux.cpp"
  grep -q "safeOwner" "$f" && return 0
  perl -pi -e 's/MessageManager::callAsync \(\[this\] \{componentMovedOrResized \(owner, true, true\);\}\);/MessageManager::callAsync ([this, safeOwner = Component::SafePointer<Component> (&owner)] { if (safeOwner != nullptr) componentMovedOrResized (owner, true, true); });/' "$f"
  grep -q "safeOwner" "$f" || { echo "setup: could not patch $f" >&2; exit 1; }
}

# JUCE 8.0.6's LV2 helper writes Turtle that lv2_validate rejects: doap:maintainer and doap:release
# on a plug-in not typed doap:Project, ui:noUserResize (a feature) as UI extension data,
# opts:interface (extension data) as an optional UI feature, and presets storing a property that
# nothing defines. Type the plug-in as a project, drop the two misplaced entries (the UI's
# extension data array is unchanged), and define the preset property.
patch_lv2_turtle() {
  local f="$JUCE_DIR/modules/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp"
  grep -q "rdf-syntax-ns#Property" "$f" && return 0
  perl -0pi -e "$(cat <<'PERL'
s/^(\s*)"lv2:InstrumentPlugin"(\r?)$/$1"lv2:InstrumentPlugin , doap:Project"$2/m;
s/^(\s*)"lv2:Plugin"(\r?)$/$1"lv2:Plugin , doap:Project"$2/m;
s/^\s*"\\t\\tui:noUserResize ,\\n".*\r?\n//m;
s/("\\t\\t" << resizeFeatureString << " ,\\n"\r?\n)\s*"\\t\\topts:interface ,\\n"\r?\n/$1/;
s/(\\"\^\^xsd:int ; \] \.\\n"\r?\n\s*"\\n";\r?\n(\s*)\}\r?\n)/$1\n$2if (proc.getNumPrograms() > 0)\n$2    os << "<" << JucePluginLV2UriProgram << ">\\n"\n$2          "\\ta <http:\/\/www.w3.org\/1999\/02\/22-rdf-syntax-ns#Property> ;\\n"\n$2          "\\trdfs:label \\"Program\\" ;\\n"\n$2          "\\trdfs:range xsd:int .\\n"\n$2          "\\n";\n/;
PERL
)" "$f"
  local expected
  for expected in 'lv2:InstrumentPlugin , doap:Project' 'lv2:Plugin , doap:Project' 'rdf-syntax-ns#Property'; do
    grep -qF "$expected" "$f" || { echo "setup: could not patch $f" >&2; exit 1; }
  done
  if grep -qF 'tui:noUserResize ,' "$f" || [ "$(grep -cF 'topts:interface ,' "$f")" != 1 ]; then
    echo "setup: could not patch $f" >&2; exit 1
  fi
}

patch_juce() {
  patch_web_view_kill_wait
  patch_xembed_resize_callback
  patch_lv2_turtle
}

install_missing_packages
fetch_juce
patch_juce
echo "$JUCE_DIR"
