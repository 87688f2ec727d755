// Fuzz target: the picture decoders (the table of formats: icons of any kind,
// PNG, BMP, GIF, SVG and SVGZ, WebP, JPEG, ICNS, XPM, and the kinds named but
// not read) and the conversion to 32 x 32 on arbitrary file bytes.
//
// Every row of the table whose first bytes match decodes the input. A
// decoded picture must have sides within the limit and exactly 4 bytes a
// pixel; its conversion 1024 indices of at most 15. A refusal must give a
// reason, with words after its last colon, and leave the picture empty.
// DecodePicture must agree with the first matching row.
#include <string>

#include "fuzz/targets.hpp"
#include "image/picture.hpp"
#include "image/picture_convert.hpp"

namespace fuzz {
namespace {

void CheckRefusal(const std::string& why, const image::RgbaImage& picture) {
  if (why.find_first_not_of(" ", why.rfind(':') == std::string::npos ? 0 : why.rfind(':') + 1) ==
      std::string::npos)
    Finding("picture", "a refusal without a reason");
  if (!picture.rgba.empty() || picture.width != 0) Finding("picture", "a refused picture filled the image");
}

void CheckPicture(const image::RgbaImage& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.width > image::kMaxPictureSide ||
      picture.height > image::kMaxPictureSide)
    Finding("picture", "decoded sides out of range");
  if (picture.rgba.size() != size_t{picture.width} * picture.height * 4)
    Finding("picture", "pixel bytes do not match the sides");
}

}  // namespace

int PictureTarget(const uint8_t* data, size_t size) {
  bool matched = false;
  for (const image::PictureDecoder& row : image::PictureDecoders()) {
    if (!row.matches(data, size)) continue;
    image::RgbaImage picture;
    std::string why;
    const bool ok = row.decode(data, size, picture, why);
    if (ok) CheckPicture(picture);
    else CheckRefusal(why, picture);
    if (!matched) {
      matched = true;
      image::RgbaImage again;
      std::string againWhy;
      if (image::DecodePicture(data, size, again, againWhy) != ok || again.rgba != picture.rgba || againWhy != why)
        Finding("picture", "DecodePicture differs from its format's decoder");
      if (!ok) continue;
      for (image::Dither dither : {image::Dither::kNone, image::Dither::kOrdered, image::Dither::kDiffuse}) {
        const image::LinearImage scaled = image::ScaleInto(picture);
        const std::vector<uint8_t> indices = image::MapToTable(scaled, dither);
        if (indices.size() != 1024) Finding("picture", "converted image is not 32 x 32");
        for (uint8_t index : indices)
          if (index > 15) Finding("picture", "index above 15");
      }
    }
  }
  if (!matched) {
    image::RgbaImage picture;
    std::string why;
    if (image::DecodePicture(data, size, picture, why)) Finding("picture", "a picture of no known format decoded");
    CheckRefusal(why, picture);
  }
  return 0;
}

}  // namespace fuzz
