// Image objects: see image_object.hpp.
#include "image/image_object.hpp"

#include <algorithm>

namespace image {
namespace {

// The bytes {0x20, 0x01} give 0x0120, which is 288.
uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

}  // namespace

bool ParseImage(const std::vector<uint8_t>& bytes, IndexedImage& image, std::string& why) {
  if (bytes.size() < 4) {
    why = "shorter than the 4 bytes of width and height";
    return false;
  }
  image.width = Word(bytes.data());
  image.height = Word(bytes.data() + 2);
  if (image.width == 0 || image.height == 0) {
    why = "its width or height is 0";
    return false;
  }
  // The product is taken in size_t, so 65535 x 65535 cannot overflow. A 3 x 2 image needs exactly
  // 10 bytes, and 9 or 11 is refused.
  const size_t expected = 4 + size_t{image.width} * image.height;
  if (bytes.size() != expected) {
    why = "holds " + std::to_string(bytes.size()) + " bytes, not 4 + " + std::to_string(image.width) +
          " x " + std::to_string(image.height) + " = " + std::to_string(expected);
    return false;
  }
  // The pixel number counts from 0, row by row from the top. In a 3-wide image, byte 9 is pixel 5,
  // at row 1, column 2.
  auto bad = std::find_if(bytes.begin() + 4, bytes.end(), [](uint8_t index) { return index > 15; });
  if (bad != bytes.end()) {
    why = "colour index " + std::to_string(*bad) + " (above 15) at pixel " +
          std::to_string(bad - bytes.begin() - 4);
    return false;
  }
  // The pixels are written only after every check passes. A refusal can leave width and height
  // already set while pixels stay as they were.
  image.pixels.assign(bytes.begin() + 4, bytes.end());
  return true;
}

}  // namespace image
