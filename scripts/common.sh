# Sourced by the build scripts: set-up, the shared compiler cache and configuring a build folder.
# Expects to run from the repository's root.

root=$(pwd)
# Set-up tells what it does on standard error and prints the patched JUCE tree last.
juce_dir=$(bash scripts/setup.sh | tail -n 1)

# Share the compiler cache between clones and build folders; the sloppiness lets it cache the
# sources that use the tests' precompiled headers.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros

# Build parallelism: $GORVEL_JOBS, or the number of cores. Configuring builds JUCE's juceaide tool
# with a nested "cmake --build", which runs one job at a time unless told otherwise.
jobs="${GORVEL_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"

# The marker that configure_build leaves in a folder it makes, before CMake has written its cache:
# an interrupted first configure leaves a folder that is still known as this project's.
build_marker=.gorvel-build-folder

# True when the folder is a build folder of this source folder: its CMake cache names this
# source folder as its home, or configure_build made it for this source folder.
is_own_build_folder() {  # <dir>
  local home
  if [ -f "$1/CMakeCache.txt" ]; then
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
    [ -n "$home" ] && [ "$home" -ef "$root" ]
  else
    [ -f "$1/$build_marker" ] && [ "$(cat "$1/$build_marker")" -ef "$root" ]
  fi
}

# Configures a build folder against the patched JUCE tree. A folder configured against another
# tree (an older patch set) is made anew: JUCE's own tool build inside it keeps the old path.
# Only this project's own build folders are ever removed or configured again: any other folder
# that is not empty stops the script, untouched.
configure_build() {  # <build dir> <cmake arguments...>
  local dir="$1"
  shift
  if [ -e "$dir" ] && ! { [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ]; } && ! is_own_build_folder "$dir"; then
    echo "configure: $dir is not a build folder of $root; it is left as it is." >&2
    echo "configure: choose another build folder, or remove this one yourself." >&2
    exit 1
  fi
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "GORVEL_JUCE_DIR:PATH=$juce_dir" "$dir/CMakeCache.txt"; then
    echo "configure: $dir was made with another JUCE tree; making it anew" >&2
    rm -rf "$dir"
  fi
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    mkdir -p "$dir"
    echo "$root" > "$dir/$build_marker"
  fi
  cmake -S "$root" -B "$dir" -DGORVEL_JUCE_DIR="$juce_dir" "$@" >/dev/null
}
