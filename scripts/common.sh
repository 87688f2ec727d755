# Shared by the build scripts: the repository root, the CMake generator and
# the number of parallel jobs.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
if command -v ninja >/dev/null 2>&1; then
  generator=Ninja
else
  generator="Unix Makefiles"
fi

# configure_and_build <build folder> [cmake options...]
configure_and_build() {
  local folder="$1"
  shift
  cmake -S "$root" -B "$root/$folder" -G "$generator" "$@" >/dev/null
  cmake --build "$root/$folder" --parallel "$jobs"
}
