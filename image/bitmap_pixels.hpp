// The pixels of a device-independent bitmap, as BMP files and the bitmap
// images of icons hold them, decoded to RGBA. The caller reads the headers
// and says here how the pixels are laid out.
//
// - Rows are padded to 4 bytes, the bottom row first unless top-down.
// - 1, 4 and 8 bits: palette indices, the leftmost pixel in the high bits.
//   An index past the palette's entries reads as black.
// - 16 and 32 bits: a little-endian word a pixel, split by the channel masks
//   (each one run of bits; a channel of n bits is scaled to 0..255). No
//   alpha mask: opaque.
// - 24 bits: {blue, green, red}.
// - RLE8 and RLE4 (8 and 4 bits, bottom-up): pairs {count, index} draw
//   count pixels (RLE4: the two nibbles of index in turn); {0, 0} ends a
//   row, {0, 1} the bitmap, {0, 2, dx, dy} moves right and up; {0, n} is n
//   literal pixels, padded to an even number of bytes. Pixels left unpainted
//   are transparent. A run past the row's end is cut there, and decoding
//   stops when the last row is done: the work is bounded by the pixels.
#pragma once

#include <cstdint>
#include <string>

#include "image/picture.hpp"

namespace image {

enum class BitmapPacking { kRows, kRle8, kRle4 };

struct BitmapLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  bool topDown = false;
  uint32_t bits = 0;  // 1, 4, 8, 16, 24 or 32
  BitmapPacking packing = BitmapPacking::kRows;
  // 1 to 8 bits: the palette's entries present in the file, {blue, green,
  // red} followed by a reserved byte when paletteEntryBytes is 4.
  const uint8_t* palette = nullptr;
  uint32_t paletteCount = 0;
  uint32_t paletteEntryBytes = 4;
  uint32_t masks[4] = {};  // 16 and 32 bits: red, green, blue, alpha
};

// The bytes of one uncompressed row.
uint64_t BitmapRowBytes(uint32_t width, uint32_t bits);

// Decodes the pixels in data[0, bytes) into out (width x height). False,
// with the reason (no kind or file name), when the data ends too soon.
bool DecodeBitmapPixels(const BitmapLayout& layout, const uint8_t* data, uint64_t bytes, RgbaImage& out,
                        std::string& why);

}  // namespace image
