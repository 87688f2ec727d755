// libFuzzer entry point of the picture target (see fuzz/targets.hpp).
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::PictureTarget(data, size);
}
