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

#include "image/color_table.hpp"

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
