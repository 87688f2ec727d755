// Decoding a 32 x 32, 16-colour Windows icon into colour-table indices.
//
// - Only the first image of the icon counts: its directory entry must say
//   32 x 32 with 16 colours; the image count is not looked at.
// - Each palette entry maps to the first ColorTable entry with the same red,
//   green and blue (the palette's fourth byte is ignored); a colour that
//   matches none maps to 0.
// - Pixels come out one byte each, rows from the top, left to right; a pixel
//   whose mask bit is set becomes 15.
// - A file that ends before the mask is complete, or whose image lies past
//   its end, is refused as incompatible: every pixel comes from bytes read.
// - The file is read with plain POSIX calls and closed before returning.
#pragma once

#include <array>
#include <cstdint>
#include <string>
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

enum class IconResult {
  kDecoded,
  kCannotOpen,    // the file cannot be opened or read
  kNotIcon,       // reserved word not 0, type not 1, or fewer than 6 bytes
  kIncompatible,  // first image not 32 x 32 with 16 colours, or data missing
};

// Fills image only on kDecoded.
IconResult DecodeIcon(const std::string& sourceName, ImageRecord& image);

// The ColorTable index for each of the 16 palette entries
// ({blue, green, red, reserved} each).
std::array<uint8_t, 16> MapPalette(const uint8_t palette[64]);

// The message of a failure, for the icon named sourceName.
std::string IconFailureMessage(IconResult result, const std::string& sourceName);
