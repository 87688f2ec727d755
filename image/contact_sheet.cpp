// Laying out and drawing pictures: see contact_sheet.hpp.
#include "image/contact_sheet.hpp"

#include <algorithm>
#include <cstring>

#include "image/label_font.hpp"

namespace image {

uint32_t SheetLayout::CellX(size_t index) const {
  // For example, with 4 columns, index 5 falls in column 1 and starts at cellWidth + kSheetGap;
  // CellY uses the row index the same way.
  return static_cast<uint32_t>(index % columns) * (cellWidth + kSheetGap);
}

uint32_t SheetLayout::CellY(size_t index) const {
  return static_cast<uint32_t>(index / columns) * (cellHeight + kSheetGap);
}

// A single picture gets one cell exactly its size, with no room for a label, and sheet stays
// false, so no label is drawn.
SheetLayout LayOutSingle(const IndexedImage& image) {
  SheetLayout layout;
  layout.columns = 1;
  layout.cellWidth = layout.width = image.width;
  layout.imageHeight = layout.cellHeight = layout.height = image.height;
  return layout;
}

SheetLayout LayOutSheet(const std::vector<IndexedImage>& images, const std::vector<std::string>& names) {
  SheetLayout layout;
  layout.sheet = true;
  // No images gives a zero-sized sheet layout.
  if (images.empty()) return layout;
  layout.columns = std::min<uint32_t>(static_cast<uint32_t>(images.size()), kSheetColumns);
  for (const IndexedImage& image : images) {
    layout.cellWidth = std::max<uint32_t>(layout.cellWidth, image.width);
    layout.imageHeight = std::max<uint32_t>(layout.imageHeight, image.height);
  }
  for (const std::string& name : names)
    if (!name.empty())
      layout.cellWidth = std::max<uint32_t>(layout.cellWidth, static_cast<uint32_t>(name.size()) * kGlyphAdvance - 1);
  layout.cellHeight = layout.imageHeight + kLabelHeight;
  // Rows are rounded up, so 7 images in 3 columns take 3 rows. Gaps lie only between cells, never
  // at the edges.
  const auto rows = static_cast<uint32_t>((images.size() + layout.columns - 1) / layout.columns);
  layout.width = layout.columns * layout.cellWidth + (layout.columns - 1) * kSheetGap;
  layout.height = rows * layout.cellHeight + (rows - 1) * kSheetGap;
  return layout;
}

void DrawCanvasRow(const std::vector<IndexedImage>& images, const std::vector<std::string>& names,
                   const SheetLayout& layout, uint32_t y, uint8_t* row) {
  // Every canvas row is first filled with the gap index. A picture smaller than its cell sits at
  // the cell's top-left corner, and the rest of the cell keeps the gap colour.
  std::memset(row, kGapIndex, layout.width);
  for (size_t i = 0; i < images.size(); ++i) {
    const IndexedImage& image = images[i];
    const uint32_t top = layout.CellY(i);
    const uint32_t left = layout.CellX(i);
    if (y >= top && y < top + image.height) {
      std::memcpy(row + left, image.pixels.data() + size_t{y - top} * image.width, image.width);
      continue;
    }
    if (!layout.sheet || i >= names.size()) continue;
    // Labels start one row below the tallest picture's height, not the picture's own height, so
    // all labels in a row line up. Each label is 5 rows tall.
    const uint32_t letterTop = top + layout.imageHeight + 1;
    if (y < letterTop || y >= letterTop + 5) continue;
    const std::string& name = names[i];
    for (size_t k = 0; k < name.size(); ++k) {
      // Each glyph row is 3 bits wide, and the bit of value 4 is the leftmost pixel.
      const uint8_t bits = GlyphRow(name[k], y - letterTop);
      for (uint32_t x = 0; x < 3; ++x)
        if (bits & (4 >> x)) row[left + k * kGlyphAdvance + x] = kLabelInk;
    }
  }
}

}  // namespace image
