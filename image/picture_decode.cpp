// Decoding pictures: the table from a file's first bytes to its decoder, and
// the bounds every decoder applies (see picture.hpp). The decoders are one
// file each (decoders.hpp, picture_formats.hpp).
#include <cstring>

#include "image/color_table.hpp"
#include "image/decoders.hpp"
#include "image/picture.hpp"
#include "image/picture_formats.hpp"

namespace image {
namespace {

// An SVG is drawn straight at the size the fit into an icon needs.
bool DecodeSvgIcon(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  return DecodeSvg(data, size, kIconSide, out, why);
}

// Tested in this order; the first row whose first bytes match decodes (an
// SVG begins with '<' or is gzip, which no signature above begins with).
constexpr PictureDecoder kDecoders[] = {
    {"PNG", IsPng, DecodePng},
    {"icon", IsIcon, DecodeIconPicture},
    {"BMP", IsBmp, DecodeBmp},
    {"GIF", IsGif, DecodeGif},
    {"SVG", LooksLikeSvg, DecodeSvgIcon},
    {"WebP", LooksLikeWebp, DecodeWebp},
    {"JPEG", LooksLikeJpeg, DecodeJpeg},
    {"ICNS", LooksLikeIcns, DecodeIcns},
    {"XPM", LooksLikeXpm, DecodeXpm},
};

// "not a picture this tool reads (icon, PNG, BMP, ...)", the kinds listed
// from the table with the icon first.
std::string NotAPicture() {
  std::string kinds;
  std::vector<const char*> names;
  for (const PictureDecoder& row : kDecoders)
    if (std::strcmp(row.kind, "icon") == 0) names.insert(names.begin(), row.kind);
    else names.push_back(row.kind);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) kinds += i + 1 == names.size() ? " or " : ", ";
    kinds += names[i];
  }
  return "not a picture this tool reads (" + kinds + ")";
}

}  // namespace

std::string GroupedNumber(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string RefuseDimensions(uint64_t width, uint64_t height, uint64_t fileBytes, uint64_t bound) {
  const std::string size = GroupedNumber(width) + " x " + GroupedNumber(height);
  if (width == 0 || height == 0) return "a picture of no pixels (" + size + ")";
  if (width > kMaxPictureSide || height > kMaxPictureSide)
    return "claims " + size + " pixels, over " + GroupedNumber(kMaxPictureSide) + " on a side";
  const uint64_t pixels = width * height;
  if (bound != 0 && pixels > bound)
    return "claims " + size + " pixels, more than its " + GroupedNumber(fileBytes) + " bytes could hold";
  if (pixels > kMaxPicturePixels)
    return "claims " + size + " pixels, over the " + GroupedNumber(kMaxPicturePixels) + " that can be converted";
  if (pixels * 4 > kBombFloorBytes && pixels * 4 / kBombRatio > fileBytes)
    return "a decompression bomb: " + size + " pixels from " + GroupedNumber(fileBytes) + " bytes";
  return "";
}

bool IsIcon(const uint8_t* data, size_t size) {
  return size >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) && data[3] == 0;
}

std::span<const PictureDecoder> PictureDecoders() { return kDecoders; }

PictureFormat DetectFormat(const uint8_t* data, size_t size) {
  for (const PictureDecoder& row : kDecoders)
    if (row.matches(data, size)) return PictureFormat{&row};
  return PictureFormat::kUnknown;
}

const char* FormatName(PictureFormat format) { return format.decoder ? format.decoder->kind : "unknown"; }

bool DecodePicture(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  const PictureFormat format = DetectFormat(data, size);
  if (format.decoder == nullptr) {
    // A kind this tool knows of but does not read is named.
    if (const char* kind = UnreadPictureKind(data, size))
      why = std::string(kind) + ": not read by this tool";
    else
      why = NotAPicture();
    return false;
  }
  const bool ok = format.decoder->decode(data, size, out, why);
  if (!ok) out = RgbaImage{};
  return ok;
}

}  // namespace image
