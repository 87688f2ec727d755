// Pictures encoded as PNG (libpng).
//
// - One image is a 4-bit indexed PNG whose palette is the fixed 16-colour
//   table, so pixel values read back are the stored indices.
// - A contact sheet is an 8-bit indexed PNG with one more palette entry,
//   kGapIndex, its gap colour (see contact_sheet.hpp).
// - Every canvas pixel becomes scale x scale pixels.
// - With `transparent`, index 15 gets alpha 0 (a tRNS chunk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/contact_sheet.hpp"
#include "image/image_object.hpp"

namespace image {

// Largest PNG made, in pixels after scaling.
inline constexpr uint64_t kMaxOutputPixels = 100'000'000;

// Draws the images (and for a sheet their labels) at the layout's cells into
// the PNG bytes `out`. 0, or an errno: EINVAL for an empty picture, EFBIG
// when it would exceed kMaxOutputPixels, ENOMEM, or EIO when libpng failed;
// `why` then says more.
int EncodePng(const std::vector<IndexedImage>& images, const std::vector<std::string>& names,
              const SheetLayout& layout, uint32_t scale, bool transparent, std::vector<uint8_t>& out,
              std::string& why);

}  // namespace image
