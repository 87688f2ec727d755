#!/usr/bin/env bash
# Installs what building and testing pixstow needs, when it is missing:
# cmake, g++, ninja (or make), the GoogleTest headers and CMake package, and
# libpng (stowtool's png verb and picture import), giflib (libgif-dev: GIF
# for import; without it GIF is refused), librsvg2-dev, libwebp-dev and
# libjpeg-dev (SVG, WebP and JPEG for import; each refused without its
# library), libfuse3, fuse3 and pkg-config
# (stowtool's mount verb), and rsync, which the mount's tests copy trees with.
# Debian's packages via apt-get; silent when everything is present.
set -euo pipefail

# --fuzz: also clang and its libFuzzer runtime, for scripts/fuzz.sh.
fuzz=0
[[ ${1:-} == --fuzz ]] && fuzz=1

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if ! command -v ninja >/dev/null 2>&1 && ! command -v make >/dev/null 2>&1; then
  missing+=(ninja-build)
fi
gtest_config() {
  compgen -G "/usr/lib/*/cmake/GTest/GTestConfig.cmake" >/dev/null ||
    compgen -G "/usr/lib/cmake/GTest/GTestConfig.cmake" >/dev/null
}
if [[ ! -f /usr/include/gtest/gtest.h ]] || ! gtest_config; then
  missing+=(libgtest-dev)
fi
if [[ ! -f /usr/include/png.h ]]; then
  missing+=(libpng-dev)
fi
if [[ ! -f /usr/include/gif_lib.h ]]; then
  missing+=(libgif-dev)
fi
if [[ ! -f /usr/include/librsvg-2.0/librsvg/rsvg.h ]]; then
  missing+=(librsvg2-dev)
fi
if [[ ! -f /usr/include/webp/demux.h ]]; then
  missing+=(libwebp-dev)
fi
if [[ ! -f /usr/include/jpeglib.h ]] && ! compgen -G "/usr/include/*/jpeglib.h" >/dev/null; then
  missing+=(libjpeg-dev)
fi
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
if [[ ! -f /usr/include/fuse3/fuse.h ]]; then
  missing+=(libfuse3-dev)
fi
command -v fusermount3 >/dev/null 2>&1 || missing+=(fuse3)
command -v rsync >/dev/null 2>&1 || missing+=(rsync)

if ((fuzz)); then
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  if ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null &&
    ! compgen -G "/usr/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
    missing+=(libclang-rt-dev)
  fi
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing build tools: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "error: ${missing[*]} missing, and not root to install them" >&2
    exit 1
  fi
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
