// The fixed 16-colour table that stored pixels index, and the decoded form of
// an image.
//
// - Every stored pixel is one byte, an index into ColorTable; index 15
//   (white) also stands for a transparent pixel.
// - Entries are {blue, green, red, reserved}, the order of an icon's palette.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ColorEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
};

// The 16 reference colours that stored pixels index.
inline constexpr std::array<ColorEntry, 16> ColorTable{{
    {0x00, 0x00, 0x00, 0},  // black
    {0x00, 0x00, 0x80, 0},  // dark red
    {0x00, 0x80, 0x00, 0},  // dark green
    {0x00, 0x80, 0x80, 0},  // dark yellow
    {0x80, 0x00, 0x00, 0},  // dark blue
    {0x80, 0x00, 0x80, 0},  // dark magenta
    {0x80, 0x80, 0x00, 0},  // dark cyan
    {0xC0, 0xC0, 0xC0, 0},  // light grey
    {0x80, 0x80, 0x80, 0},  // dark grey
    {0x00, 0x00, 0xFF, 0},  // red
    {0x00, 0xFF, 0x00, 0},  // green
    {0x00, 0xFF, 0xFF, 0},  // yellow
    {0xFF, 0x00, 0x00, 0},  // blue
    {0xFF, 0x00, 0xFF, 0},  // magenta
    {0xFF, 0xFF, 0x00, 0},  // cyan
    {0xFF, 0xFF, 0xFF, 0},  // white
}};

inline constexpr uint8_t kTransparentIndex = 15;
inline constexpr uint16_t kIconSide = 32;
inline constexpr size_t kIconPixels = kIconSide * kIconSide;

// A decoded image: width x height ColorTable indices, rows from the top.
struct ImageRecord {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> pixels;
};
