// Fuzz target: the picture decoder (icons of any kind, PNG, BMP, GIF, SVG and
// SVGZ, WebP, JPEG, ICNS, XPM, and the kinds named but not read, through the
// one table from the first bytes) and the conversion to 32 x 32 on arbitrary
// file bytes.
//
// A decoded picture must have sides within the limit and exactly 4 bytes a
// pixel; its conversion 1024 indices of at most 15. A refusal must give a
// reason and leave the picture empty.
#include <string>

#include "fuzz/targets.hpp"
#include "image/picture.hpp"
#include "image/picture_convert.hpp"

namespace fuzz {

int PictureTarget(const uint8_t* data, size_t size) {
  image::RgbaImage picture;
  std::string why;
  if (!image::DecodePicture(data, size, picture, why)) {
    if (why.empty()) Finding("picture", "a refusal without a reason");
    if (!picture.rgba.empty() || picture.width != 0) Finding("picture", "a refused picture filled the image");
    return 0;
  }
  if (picture.width == 0 || picture.height == 0 || picture.width > image::kMaxPictureSide ||
      picture.height > image::kMaxPictureSide)
    Finding("picture", "decoded sides out of range");
  if (picture.rgba.size() != size_t{picture.width} * picture.height * 4)
    Finding("picture", "pixel bytes do not match the sides");
  for (bool dither : {false, true}) {
    const image::LinearImage scaled = image::ScaleInto(picture);
    const std::vector<uint8_t> indices = image::MapToTable(scaled, dither);
    if (indices.size() != 1024) Finding("picture", "converted image is not 32 x 32");
    for (uint8_t index : indices)
      if (index > 15) Finding("picture", "index above 15");
  }
  return 0;
}

}  // namespace fuzz
