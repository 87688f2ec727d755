// Image objects: how a storage holds a picture.
//
// - Little-endian: width word, height word, then width x height colour
//   indices (0 to 15, into ColorTable), one byte per pixel, rows from the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image {

struct IndexedImage {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> pixels;  // width x height indices, rows from the top
};

// Reads an image object's bytes. False, with the reason, when they are not an
// image: fewer than 4 bytes, a zero side, a length other than 4 + width x
// height, or an index above 15.
bool ParseImage(const std::vector<uint8_t>& bytes, IndexedImage& image, std::string& why);

}  // namespace image
