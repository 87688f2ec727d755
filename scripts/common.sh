# Shared by the build scripts: the repository root, the CMake generator and
# the number of parallel jobs.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
if command -v ninja >/dev/null 2>&1; then
  generator=Ninja
else
  generator="Unix Makefiles"
fi

# ccache, where the machine has it, shares compiled files between builds and
# clones (paths below the root are hashed relative to it).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# configure_and_build <build folder> [cmake options...]
configure_and_build() {
  local folder="$1"
  shift
  cmake -S "$root" -B "$root/$folder" -G "$generator" "${launcher[@]}" "$@" >/dev/null
  cmake --build "$root/$folder" --parallel "$jobs"
}
