// ICNS, the macOS icon file: "icns", its total length (4 bytes, big-endian),
// then elements, each a 4-character type, its length counting these 8 bytes
// (big-endian) and its data.
//
// - Read: PNG images (types icp4 to ic14, icsB, sb24, SB24 whose data is a
//   PNG file) and ARGB images (ic04 16 x 16, ic05 32 x 32, icsb 18 x 18:
//   "ARGB", then the alpha, red, green and blue planes one after another,
//   compressed together as one run: a byte n below 128 is followed by n + 1
//   bytes to copy, a byte n from 128 is followed by one byte to repeat
//   n - 125 times). The image is chosen as from a Windows icon
//   (ChooseIconImage): a PNG's sides come from its own header.
// - Not read, and named in the refusal when nothing else is there: JPEG 2000
//   images and the older RGB and 1-, 4- and 8-bit images with separate masks.
//   Elements that are no image (TOC, icnV, name, info ...) are passed over.
// - Every length is checked against the bytes that are there; a run that
//   would go past the planes is refused.
#include <cstring>
#include <vector>

#include "image/icon_read.hpp"
#include "image/picture_formats.hpp"

namespace image {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct TypeSide {
  char type[5];
  uint32_t side;
};

// The types that may hold a PNG (or a JPEG 2000), with their nominal side.
constexpr TypeSide kPngTypes[] = {
    {"icp4", 16},  {"icp5", 32},  {"icp6", 64},  {"ic07", 128}, {"ic08", 256}, {"ic09", 512},
    {"ic10", 1024}, {"ic11", 32}, {"ic12", 64},  {"ic13", 256}, {"ic14", 512}, {"icsB", 36},
    {"sb24", 24},  {"SB24", 48},
};
constexpr TypeSide kArgbTypes[] = {{"ic04", 16}, {"ic05", 32}, {"icsb", 18}};
// The older images, which are not read.
constexpr const char* kOldTypes[] = {"is32", "il32", "ih32", "it32", "ics#", "ICN#", "ich#", "icm#",
                                     "ics4", "icl4", "ich4", "icm4", "ics8", "icl8", "ich8", "icm8"};

const TypeSide* Find(const uint8_t* type, const TypeSide* begin, const TypeSide* end) {
  for (const TypeSide* t = begin; t != end; ++t)
    if (std::memcmp(type, t->type, 4) == 0) return t;
  return nullptr;
}

bool IsJpeg2000(const uint8_t* data, size_t size) {
  static constexpr uint8_t kBox[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return (size >= 12 && std::memcmp(data, kBox, 12) == 0) ||
         (size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51);
}

// The ARGB planes of a side x side image into RGBA. Empty, or the refusal.
std::string DecodeArgb(const uint8_t* data, size_t size, uint32_t side, RgbaImage& out) {
  const size_t plane = size_t{side} * side;
  std::vector<uint8_t> planes(plane * 4);
  size_t at = 4, filled = 0;  // after "ARGB"
  while (filled < planes.size()) {
    if (at >= size) return "not a readable ICNS: an ARGB image ends too soon";
    const unsigned n = data[at++];
    if (n < 128) {
      const size_t count = n + 1;
      if (count > size - at) return "not a readable ICNS: an ARGB image ends too soon";
      if (count > planes.size() - filled) return "not a readable ICNS: an ARGB image's run goes past its end";
      std::memcpy(planes.data() + filled, data + at, count);
      at += count;
      filled += count;
    } else {
      const size_t count = n - 125;
      if (at >= size) return "not a readable ICNS: an ARGB image ends too soon";
      if (count > planes.size() - filled) return "not a readable ICNS: an ARGB image's run goes past its end";
      std::memset(planes.data() + filled, data[at++], count);
      filled += count;
    }
  }
  out.width = out.height = side;
  out.rgba.resize(plane * 4);
  for (size_t i = 0; i < plane; ++i) {
    out.rgba[i * 4 + 0] = planes[plane + i];
    out.rgba[i * 4 + 1] = planes[plane * 2 + i];
    out.rgba[i * 4 + 2] = planes[plane * 3 + i];
    out.rgba[i * 4 + 3] = planes[i];
  }
  return "";
}

}  // namespace

bool LooksLikeIcns(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, "icns", 4) == 0; }

bool DecodeIcns(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  if (!LooksLikeIcns(data, size) || Big32(data + 4) < 8 || Big32(data + 4) > size) {
    why = "not a readable ICNS: the file ends too soon";
    return false;
  }
  const size_t end = Big32(data + 4);
  std::vector<IconImageInfo> images;
  bool jpeg2000 = false, old = false;
  size_t at = 8;
  while (end - at >= 8) {
    const uint8_t* type = data + at;
    const uint64_t length = Big32(data + at + 4);
    if (length < 8 || length > end - at) {
      why = "not a readable ICNS: an element goes past the end of the file";
      return false;
    }
    const uint8_t* body = data + at + 8;
    const size_t bytes = static_cast<size_t>(length - 8);
    IconImageInfo info;
    info.entry = images.size();
    info.offset = at + 8;
    info.bytes = bytes;
    if (Find(type, std::begin(kPngTypes), std::end(kPngTypes)) != nullptr) {
      if (bytes >= 24 && std::memcmp(body, kPngSignature, 8) == 0 && std::memcmp(body + 12, "IHDR", 4) == 0) {
        info.png = true;
        info.width = Big32(body + 16);
        info.height = Big32(body + 20);
        info.bitsPerPixel = 32;
        images.push_back(info);
      } else if (IsJpeg2000(body, bytes)) {
        jpeg2000 = true;
      }
    } else if (const TypeSide* argb = Find(type, std::begin(kArgbTypes), std::end(kArgbTypes))) {
      if (bytes >= 4 && std::memcmp(body, "ARGB", 4) == 0) {
        info.width = info.height = argb->side;
        info.bitsPerPixel = 32;
        images.push_back(info);
      }
    } else {
      for (const char* t : kOldTypes) old = old || std::memcmp(type, t, 4) == 0;
    }
    at += static_cast<size_t>(length);
  }
  if (images.empty()) {
    if (jpeg2000 || old)
      why = std::string("an ICNS file whose images are all ") +
            (jpeg2000 && old ? "JPEG 2000 or of the older RGB and mask kinds"
                             : jpeg2000 ? "JPEG 2000" : "of the older RGB and mask kinds") +
            ", which are not read by this tool";
    else
      why = "not a readable ICNS: no image in it";
    return false;
  }
  const IconImageInfo& chosen = images[ChooseIconImage(images)];
  const uint8_t* body = data + chosen.offset;
  if (chosen.png) {
    if (!DecodePng(body, static_cast<size_t>(chosen.bytes), out, why)) {
      why = "in an ICNS file, " + why;
      return false;
    }
    return true;
  }
  why = DecodeArgb(body, static_cast<size_t>(chosen.bytes), chosen.width, out);
  if (!why.empty()) {
    out = RgbaImage{};
    return false;
  }
  return true;
}

}  // namespace image
