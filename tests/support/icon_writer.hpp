// Builds Windows icon files (.ico) holding one 32 x 32, 4-bit image, with
// knobs for the damaged and unusual files a reader must cope with.
//
// File layout written (little-endian):
//   0  reserved word, type word, image count
//   6  directory entries, 16 bytes each: width, height, colour count,
//      reserved, planes word, bit count word, data size (32), data offset (32)
//   data offset: bitmap information header (40 bytes), palette (16 x
//      {blue, green, red, reserved}), colour bitmap (32 rows of 16 bytes,
//      bottom row first, high nibble = left pixel), mask (32 rows of 4 bytes,
//      bottom row first, most significant bit = leftmost pixel, 1 = transparent)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct IconColor {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  uint8_t reserved = 0;
};

inline constexpr int kIconSide = 32;
inline constexpr size_t kIconDataSize = 40 + 64 + 512 + 128;  // 744

// The usual 16-colour palette, in the order icons normally carry it.
std::array<IconColor, 16> StandardPalette();

// One raw 16-byte directory entry.
std::array<uint8_t, 16> IconEntry(uint8_t width, uint8_t height, uint8_t colorCount,
                                  uint32_t dataSize, uint32_t dataOffset);

struct IconPicture {
  uint16_t reserved = 0;
  uint16_t type = 1;
  std::optional<uint16_t> imageCount;  // default: number of entries written

  // The first directory entry.
  uint8_t width = 32;
  uint8_t height = 32;
  uint8_t colorCount = 16;
  // Where the image data is written; default: just after the directory.
  std::optional<uint32_t> dataOffset;
  // The data offset recorded in the entry, when it should differ from the
  // place the data is written at.
  std::optional<uint32_t> recordedOffset;

  // Further entries written after the first; they point at nothing written.
  std::vector<std::array<uint8_t, 16>> extraEntries;

  std::array<IconColor, 16> palette = StandardPalette();
  // Palette index of pixel (x, y), at y * 32 + x, y = 0 the top row.
  std::array<uint8_t, kIconSide * kIconSide> pixels{};
  // Mask bit of pixel (x, y), same order; true = transparent.
  std::array<bool, kIconSide * kIconSide> transparent{};

  // Keep only this many bytes of the file.
  std::optional<size_t> truncateTo;
};

std::vector<uint8_t> BuildIcon(const IconPicture& picture);
// Aborts the program when the file cannot be written.
void WriteIcon(const std::string& path, const IconPicture& picture);

}  // namespace test_support
