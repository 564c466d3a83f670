# Sourced by the build scripts: set-up, the shared compiler cache and configuring a build folder.
# Expects to run from the repository's root.

root=$(pwd)
juce_dir=$(bash scripts/setup.sh | tail -n 1)

# Share the compiler cache between clones and build folders; the sloppiness lets it cache the
# sources that use the tests' precompiled headers.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros

# Build parallelism: $GORVEL_JOBS, or the number of cores. Configuring builds JUCE's juceaide tool
# with a nested "cmake --build", which runs one job at a time unless told otherwise.
jobs="${GORVEL_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"

# Configures a build folder against the patched JUCE tree. A folder configured against another
# tree (an older patch set) is made anew: JUCE's own tool build inside it keeps the old path.
configure_build() {  # <build dir> <cmake arguments...>
  local dir="$1"
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "GORVEL_JUCE_DIR:PATH=$juce_dir" "$dir/CMakeCache.txt"; then
    echo "configure: $dir was made with another JUCE tree; making it anew"
    rm -rf "$dir"
  fi
  cmake -S "$root" -B "$dir" -DGORVEL_JUCE_DIR="$juce_dir" "$@" >/dev/null
}
