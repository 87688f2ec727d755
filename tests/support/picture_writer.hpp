// Builds picture files byte by byte from their formats, for the picture
// decoder's tests: PNG (zlib "stored" blocks, so no compressor is involved),
// icons of several images, and the bitmaps inside icons.
//
// PNG: signature, chunks of {length (big-endian), type, data, CRC-32}:
//   IHDR {width, height, bit depth, colour type, 0, 0, 0}, optional PLTE
//   and tRNS, one IDAT holding a zlib stream of stored blocks of the rows,
//   each row a filter byte 0 and the packed pixels, then IEND.
// Icon bitmap: 40-byte information header (height doubled for the mask),
//   palette, colour rows bottom first padded to 4 bytes, 1-bit mask rows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

uint32_t Crc32(const uint8_t* data, size_t size);

struct PngPlan {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 8;
  uint8_t colorType = 6;
  std::vector<uint8_t> rows;     // packed rows without filter bytes
  std::vector<uint8_t> palette;  // PLTE data (3 bytes a colour), if any
  std::vector<uint8_t> alphas;   // tRNS data, if any
};
std::vector<uint8_t> BuildPng(const PngPlan& plan);
// An 8-bit RGBA PNG of the pixels (4 bytes each, rows from the top).
std::vector<uint8_t> RgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// One image of an icon: its directory fields and its data.
struct IconImage {
  uint8_t width = 0;  // 0 stands for 256
  uint8_t height = 0;
  uint8_t colorCount = 0;
  uint16_t bits = 0;
  std::vector<uint8_t> data;
};
std::vector<uint8_t> BuildIconFile(const std::vector<IconImage>& images);

// A bitmap for an icon. bits 1, 4 or 8: `pixels` holds palette indices (one
// byte each) and `palette` {blue, green, red, 0} entries; 16, 24 and 32:
// `pixels` holds the pixels' bytes as the file has them ({blue, green, red[,
// alpha]} for 24 and 32). `transparent` (one per pixel,
// may be empty) sets mask bits; rows from the top in all of them.
std::vector<uint8_t> IconBitmap(uint32_t width, uint32_t height, uint16_t bits,
                                const std::vector<std::array<uint8_t, 4>>& palette,
                                const std::vector<uint8_t>& pixels, const std::vector<bool>& transparent);

}  // namespace test_support
