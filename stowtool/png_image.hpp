// Image objects and their rendering as PNG files (libpng; used by the png
// verb only).
//
// Image object (little-endian): width word, height word, then width x height
// colour indices (0 to 15), one byte per pixel, rows from the top. The PNG
// written is 4-bit indexed with the fixed 16-colour table as its palette, so
// pixel values read back from the PNG are the stored indices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stowtool {

struct IndexedImage {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> pixels;  // width x height indices, rows from the top
};

// Reads an image object's bytes. False, with the reason, when they are not an
// image: fewer than 4 bytes, a zero side, a length other than 4 + width x
// height, or an index above 15.
bool ParseImage(const std::vector<uint8_t>& bytes, IndexedImage& image, std::string& why);

// Where a contact sheet puts each image: up to 8 columns, cells as large as
// the largest image, 2 pixels of white (index 15) between cells.
struct SheetLayout {
  uint32_t columns = 0;
  uint32_t cellWidth = 0;
  uint32_t cellHeight = 0;
  uint32_t width = 0;  // canvas size, before scaling
  uint32_t height = 0;
  uint32_t CellX(size_t index) const;
  uint32_t CellY(size_t index) const;
};
inline constexpr uint32_t kSheetColumns = 8;
inline constexpr uint32_t kSheetGap = 2;
inline constexpr uint8_t kBackgroundIndex = 15;

SheetLayout LayOut(const std::vector<IndexedImage>& images);

// Largest PNG written, in pixels after scaling.
inline constexpr uint64_t kMaxOutputPixels = 100'000'000;

// Draws the images at the layout's cells, every pixel as scale x scale, into
// a new PNG file that replaces `path` atomically (a temporary file beside it,
// renamed over it). 0, or an errno (EFBIG when the picture would exceed
// kMaxOutputPixels); `why` then says more where libpng failed.
int WriteSheetPng(const std::string& path, const std::vector<IndexedImage>& images,
                  const SheetLayout& layout, uint32_t scale, std::string& why);

}  // namespace stowtool
