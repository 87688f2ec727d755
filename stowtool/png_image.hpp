// Image objects and their rendering as PNG files (libpng; used by the png
// verb only).
//
// - Image object (little-endian): width word, height word, then width x
//   height colour indices (0 to 15), one byte per pixel, rows from the top.
// - One image is written as a 4-bit indexed PNG whose palette is the fixed
//   16-colour table, so pixel values read back are the stored indices.
// - A contact sheet is an 8-bit indexed PNG with one more palette entry,
//   kGapIndex, a colour that is not in the table: it fills the gaps between
//   cells and each cell outside its image, so a white pixel (15) of an image
//   can never be taken for the gap. Below each image a band of kLabelHeight
//   pixels (gap colour) holds its name in black (index 0), 3 x 5 pixel
//   letters 4 pixels apart; bytes outside printable ASCII show as '?'.
// - With `transparent`, index 15 gets alpha 0 (a tRNS chunk).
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

inline constexpr uint32_t kSheetColumns = 8;
inline constexpr uint32_t kSheetGap = 2;
inline constexpr uint8_t kGapIndex = 16;
inline constexpr uint8_t kLabelInk = 0;
inline constexpr uint32_t kLabelHeight = 7;  // 1 above the letters, 5 letters, 1 below
inline constexpr uint32_t kGlyphAdvance = 4;
// The gap colour (red, green, blue): a steel blue that the table lacks.
inline constexpr uint8_t kGapColor[3] = {0x60, 0x80, 0xA0};

// Where a picture puts each image. A single image has one cell of its own
// size and no label; a sheet has up to 8 columns of cells as large as the
// largest image (and label), kSheetGap pixels apart.
struct SheetLayout {
  bool sheet = false;
  uint32_t columns = 0;
  uint32_t cellWidth = 0;
  uint32_t imageHeight = 0;  // the image part of a cell
  uint32_t cellHeight = 0;   // with the label band
  uint32_t width = 0;        // canvas size, before scaling
  uint32_t height = 0;
  uint32_t CellX(size_t index) const;
  uint32_t CellY(size_t index) const;
};

SheetLayout LayOutSingle(const IndexedImage& image);
SheetLayout LayOutSheet(const std::vector<IndexedImage>& images, const std::vector<std::string>& names);

// Largest PNG written, in pixels after scaling.
inline constexpr uint64_t kMaxOutputPixels = 100'000'000;

// Draws the images (and for a sheet their labels) at the layout's cells,
// every pixel as scale x scale, into a new PNG file that replaces `path`
// atomically (a temporary file beside it, renamed over it), or to standard
// output for "-". 0, or an errno (EFBIG when the picture would exceed
// kMaxOutputPixels); `why` then says more where libpng failed.
int WritePng(const std::string& path, const std::vector<IndexedImage>& images,
             const std::vector<std::string>& names, const SheetLayout& layout, uint32_t scale,
             bool transparent, std::string& why);

}  // namespace stowtool
