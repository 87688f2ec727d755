// Reading icons of any size and depth (ListIconImages and ChooseIconImage are
// declared in picture.hpp), and PNG, for the picture decoder.
//
// An icon: a 6-byte header (reserved 0, type 1 or 2, image count), then one
// 16-byte directory entry per image (width, height, colour count, reserved,
// planes, bits a pixel, data size at 8, data offset at 12; little-endian).
// An image's data is a PNG file, or a bitmap: an information header (its size
// at 0, width at 4, height at 8 counting colour rows and mask rows, bits a
// pixel at 14, compression at 16, colours used at 32), a palette of 4-byte
// {blue, green, red, reserved} entries for 1, 4 and 8 bits, the colour rows
// and the 1-bit mask rows (1 = transparent), each row padded to 4 bytes and
// the bottom row first. 32-bit pixels are {blue, green, red, alpha}; when
// every alpha is 0 the mask alone says what is transparent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/decoders.hpp"
#include "image/picture.hpp"

namespace image {

// One image of an icon (from ListIconImages), decoded.
bool DecodeIconImage(const uint8_t* data, size_t size, const IconImageInfo& info, RgbaImage& out,
                     std::string& why);

}  // namespace image
