// Where a picture puts its images: one image alone, or a contact sheet of
// several with their names below them.
//
// - A contact sheet is drawn in 17 colours: the 16 of the table and one
//   more, kGapIndex, a colour that is not in the table: it fills the gaps
//   between cells and each cell outside its image, so a white pixel (15) of
//   an image can never be taken for the gap. Below each image a band of
//   kLabelHeight pixels (gap colour) holds its name in black (index 0), 3 x 5
//   pixel letters 4 pixels apart (label_font.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_object.hpp"

namespace image {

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

// Draws row y of the canvas (layout.width indices) into `row`: the images at
// their cells and, on a sheet, their names below them.
void DrawCanvasRow(const std::vector<IndexedImage>& images, const std::vector<std::string>& names,
                   const SheetLayout& layout, uint32_t y, uint8_t* row);

}  // namespace image
