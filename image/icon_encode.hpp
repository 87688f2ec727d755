// Image objects written as Windows icon files (.ico), in the form pixstow
// reads back to the same stored bytes.
//
// File layout (little-endian), 766 bytes:
//   0    reserved word 0, type word 1, image count 1
//   6    directory entry: width 32, height 32, colour count 16, reserved 0,
//        planes 1, bits per pixel 4, data size 744, data offset 22
//   22   bitmap information header (40 bytes): size 40, width 32, height 64
//        (colour bitmap and mask), planes 1, bits 4, compression 0, image
//        size 640, resolution 0 x 0, colours used 16, important 0
//   62   palette: the 16 table colours as {blue, green, red, 0}, in table order
//   126  colour bitmap: 32 rows of 16 bytes, bottom row first, high nibble
//        the left pixel; the nibble is the stored index itself
//   638  mask: 32 rows of 4 bytes, bottom row first, most significant bit the
//        leftmost pixel; set (transparent) only where asked for index 15
// Each palette entry is the first table entry of its colour, so the decoder
// maps index i back to i; a masked pixel also decodes to 15.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_object.hpp"

namespace image {

inline constexpr size_t kIconFileSize = 766;

// The icon file of a 32 x 32 image; with `transparent`, index 15 is masked.
std::vector<uint8_t> EncodeIcon(const IndexedImage& image, bool transparent);

}  // namespace image
