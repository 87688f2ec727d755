// Icons of any size and depth: see icon_read.hpp for the layout.
//
// - An image's data must lie inside the file; a bitmap's colour rows (and
//   its mask rows, except for 32 bits with alpha) must lie inside its data.
// - 1, 4, 8, 24 and 32 bits a pixel, uncompressed (32 bits also with bit
//   fields, read as {blue, green, red, alpha}); other bitmaps are left out.
// - A palette index past the palette's colours gives black (the pixels are
//   decoded by bitmap_pixels, as BMP files are).
// - When the chosen image cannot be decoded (a damaged PNG inside), the best
//   of the others is tried; the refusal names the best image and its reason.
#include "image/icon_read.hpp"

#include <cstring>

#include "image/bitmap_pixels.hpp"

namespace image {
namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Long(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A bitmap's header fields and where its parts lie within its data.
struct Bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  bool topDown = false;
  uint32_t bits = 0;
  uint64_t paletteAt = 0;
  uint32_t paletteSize = 0;
  uint64_t colorAt = 0;
  uint64_t colorStride = 0;
  uint64_t maskAt = 0;
  uint64_t maskStride = 0;
  bool maskPresent = false;
};

// Reads and bounds a bitmap header; empty or the reason it cannot be used.
std::string ReadBitmap(const uint8_t* data, uint64_t bytes, Bitmap& bitmap) {
  if (bytes < 40) return "an icon image ends too soon";
  const uint32_t headerSize = Long(data);
  const int32_t width = static_cast<int32_t>(Long(data + 4));
  const int32_t height = static_cast<int32_t>(Long(data + 8));
  const uint32_t bits = Word(data + 14);
  const uint32_t compression = Long(data + 16);
  const uint32_t used = Long(data + 32);
  if (headerSize < 40 || headerSize > bytes) return "an icon image has a broken header";
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return "an icon image of " + std::to_string(bits) + " bits a pixel";
  if (compression != 0 && !(compression == 3 && bits == 32)) return "an icon image is compressed";
  if (width <= 0 || height == 0 || height == INT32_MIN) return "an icon image of no pixels";
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -int64_t{height} : height);
  bitmap.width = static_cast<uint32_t>(width);
  bitmap.height = static_cast<uint32_t>(rows / 2 > 0 ? rows / 2 : rows);
  bitmap.topDown = height < 0;
  bitmap.bits = bits;
  std::string refusal = RefuseDimensions(bitmap.width, bitmap.height, bytes, 0);
  if (!refusal.empty()) return refusal;
  bitmap.paletteSize = bits <= 8 ? (used != 0 ? used : 1u << bits) : 0;
  if (bitmap.paletteSize > (bits <= 8 ? 1u << bits : 0u)) return "an icon image has a broken palette";
  bitmap.paletteAt = headerSize;
  bitmap.colorAt = bitmap.paletteAt + uint64_t{bitmap.paletteSize} * 4;
  bitmap.colorStride = (uint64_t{bitmap.width} * bits + 31) / 32 * 4;
  bitmap.maskAt = bitmap.colorAt + bitmap.colorStride * bitmap.height;
  bitmap.maskStride = (uint64_t{bitmap.width} + 31) / 32 * 4;
  if (bitmap.maskAt > bytes) return "an icon image ends too soon";
  bitmap.maskPresent = bitmap.maskStride * bitmap.height <= bytes - bitmap.maskAt;
  if (!bitmap.maskPresent && bits != 32) return "an icon image ends too soon";
  return "";
}

// Reads what ListIconImages shows of one image from its data.
std::string Describe(const uint8_t* data, uint64_t bytes, IconImageInfo& info) {
  if (bytes >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
    if (bytes < 8 + 8 + 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return "an icon image is a broken PNG";
    info.png = true;
    info.width = Big32(data + 16);
    info.height = Big32(data + 20);
    const unsigned depth = data[24], colorType = data[25];
    const unsigned channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    info.bitsPerPixel = depth * channels;
    return RefuseDimensions(info.width, info.height, bytes, 0);
  }
  Bitmap bitmap;
  std::string refusal = ReadBitmap(data, bytes, bitmap);
  if (!refusal.empty()) return refusal;
  info.width = bitmap.width;
  info.height = bitmap.height;
  info.bitsPerPixel = bitmap.bits;
  info.exact = bitmap.width == 32 && bitmap.height == 32 && bitmap.bits == 4;
  return "";
}

bool DecodeBitmap(const uint8_t* data, uint64_t bytes, RgbaImage& out, std::string& why) {
  Bitmap bitmap;
  why = ReadBitmap(data, bytes, bitmap);
  if (!why.empty()) return false;
  const uint32_t width = bitmap.width, height = bitmap.height;
  BitmapLayout layout;
  layout.width = width;
  layout.height = height;
  layout.topDown = bitmap.topDown;
  layout.bits = bitmap.bits;
  layout.palette = data + bitmap.paletteAt;
  layout.paletteCount = bitmap.paletteSize;
  layout.masks[0] = 0x00FF0000;
  layout.masks[1] = 0x0000FF00;
  layout.masks[2] = 0x000000FF;
  layout.masks[3] = 0xFF000000;
  // ReadBitmap has seen the colour rows inside the data.
  if (!DecodeBitmapPixels(layout, data + bitmap.colorAt, bitmap.maskAt - bitmap.colorAt, out, why)) return false;
  bool anyAlpha = false;
  for (size_t i = 3; i < out.rgba.size() && bitmap.bits == 32 && !anyAlpha; i += 4) anyAlpha = out.rgba[i] != 0;
  // The mask counts unless 32-bit pixels carry their own alpha.
  if (bitmap.bits == 32 && anyAlpha) return true;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t fileRow = bitmap.topDown ? y : height - 1 - y;
    const uint8_t* row = data + bitmap.maskAt + bitmap.maskStride * fileRow;
    uint8_t* pixel = out.rgba.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x, pixel += 4) {
      const bool transparent = bitmap.maskPresent && ((row[x / 8] >> (7 - x % 8)) & 1);
      pixel[3] = transparent ? 0 : 255;
    }
  }
  return true;
}

}  // namespace

bool ListIconImages(const uint8_t* data, size_t size, std::vector<IconImageInfo>& images, std::string& why) {
  images.clear();
  if (size < kHeaderSize || Word(data) != 0 || (Word(data + 2) != 1 && Word(data + 2) != 2)) {
    why = "not an icon";
    return false;
  }
  const size_t count = Word(data + 4);
  std::string firstRefusal;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = kHeaderSize + uint64_t{i} * kEntrySize;
    if (at + kEntrySize > size) {
      if (firstRefusal.empty()) firstRefusal = "the icon's directory ends too soon";
      break;
    }
    IconImageInfo info;
    info.entry = i;
    info.bytes = Long(data + at + 8);
    info.offset = Long(data + at + 12);
    std::string refusal;
    if (info.offset > size || info.bytes > size - info.offset)
      refusal = "an icon image lies past the end of the file";
    else
      refusal = Describe(data + info.offset, info.bytes, info);
    if (refusal.empty())
      images.push_back(info);
    else if (firstRefusal.empty())
      firstRefusal = refusal;
  }
  if (!images.empty()) return true;
  why = count == 0 ? "an icon of no images" : "no usable image in the icon: " + firstRefusal;
  return false;
}

size_t ChooseIconImage(const std::vector<IconImageInfo>& images) {
  for (size_t i = 0; i < images.size(); ++i)
    if (images[i].exact) return i;
  auto area = [](const IconImageInfo& info) { return uint64_t{info.width} * info.height; };
  auto covers = [](const IconImageInfo& info) { return info.width >= 32 && info.height >= 32; };
  size_t best = 0;
  for (size_t i = 1; i < images.size(); ++i) {
    const IconImageInfo& a = images[i];
    const IconImageInfo& b = images[best];
    bool better;
    if (covers(a) != covers(b))
      better = covers(a);
    else if (area(a) != area(b))
      better = covers(a) ? area(a) < area(b) : area(a) > area(b);
    else
      better = a.bitsPerPixel > b.bitsPerPixel;
    if (better) best = i;
  }
  return best;
}

bool DecodeIconImage(const uint8_t* data, size_t size, const IconImageInfo& info, RgbaImage& out,
                     std::string& why) {
  out = RgbaImage{};
  if (info.offset > size || info.bytes > size - info.offset) {
    why = "an icon image lies past the end of the file";
    return false;
  }
  const uint8_t* image = data + info.offset;
  const bool ok = info.png ? DecodePng(image, info.bytes, out, why) : DecodeBitmap(image, info.bytes, out, why);
  if (!ok) out = RgbaImage{};
  return ok;
}

bool DecodeIconPicture(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  std::vector<IconImageInfo> images;
  if (!ListIconImages(data, size, images, why)) return false;
  // The best image first; when it cannot be decoded, the best of the rest.
  std::vector<IconImageInfo> left = images;
  std::string firstRefusal;
  while (!left.empty()) {
    const size_t chosen = ChooseIconImage(left);
    const IconImageInfo info = left[chosen];
    std::string refusal;
    if (DecodeIconImage(data, size, info, out, refusal)) return true;
    if (firstRefusal.empty())
      firstRefusal = "image " + std::to_string(info.entry + 1) + " (" + std::to_string(info.width) + " x " +
                     std::to_string(info.height) + (info.png ? " PNG" : ", " + std::to_string(info.bitsPerPixel) + " bits") +
                     "): " + refusal;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  why = (images.size() == 1 ? std::string("the icon's image cannot be read: ")
                            : "none of the icon's " + std::to_string(images.size()) + " images can be read, the best: ") +
        firstRefusal;
  return false;
}

}  // namespace image
