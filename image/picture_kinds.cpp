// What the first bytes tell beyond the formats that are read: picture kinds
// that are recognised but not read, and whether a file is an animation.
//
// - Kinds recognised: JPEG 2000 (the jP box or a bare codestream), JPEG XL,
//   TIFF (and BigTIFF), HEIF and AVIF (an ISO file whose ftyp box names
//   their brands), Photoshop (8BPS), GIMP's XCF, OpenEXR, QOI, Netpbm,
//   Radiance HDR, DirectDraw Surface, farbfeld and Windows animated cursors.
// - Animations: a GIF with a second image descriptor (its blocks walked,
//   every length checked), a PNG with an acTL chunk of more than one frame
//   before its first IDAT (an APNG), a WebP whose VP8X chunk has the
//   animation flag.
#include <cstring>
#include <string_view>

#include "image/picture_formats.hpp"

namespace image {
namespace {

uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool Starts(const uint8_t* data, size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// The kind an ISO base media file (ftyp box first) names among its brands.
const char* IsoKind(const uint8_t* data, size_t size) {
  if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return nullptr;
  const size_t box = std::min<size_t>(Big32(data), size);
  bool heif = false;
  for (size_t at = 8; at + 4 <= box; at += 4) {
    if (at == 12) continue;  // the minor version
    const std::string_view brand(reinterpret_cast<const char*>(data + at), 4);
    if (brand == "avif" || brand == "avis") return "an AVIF picture";
    heif = heif || brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
           brand == "heis" || brand == "mif1" || brand == "msf1";
  }
  return heif ? "a HEIF picture" : nullptr;
}

bool GifAnimated(const uint8_t* data, size_t size) {
  if (size < 13) return false;
  size_t at = 13;
  if (data[10] & 0x80) at += size_t{3} << ((data[10] & 7) + 1);
  // Sub-blocks: a length byte, that many bytes, until a length of 0.
  auto skipBlocks = [&]() {
    while (at < size && data[at] != 0) at += size_t{1} + data[at];
    ++at;
  };
  int images = 0;
  while (at < size) {
    const uint8_t introducer = data[at];
    if (introducer == 0x21) {
      at += 2;
      skipBlocks();
    } else if (introducer == 0x2C) {
      if (++images > 1) return true;
      if (size - at < 10) return false;
      const uint8_t flags = data[at + 9];
      at += 10;
      if (flags & 0x80) at += size_t{3} << ((flags & 7) + 1);
      at += 1;  // the LZW minimum code size
      skipBlocks();
    } else {
      return false;  // the trailer, or damage
    }
  }
  return false;
}

bool PngAnimated(const uint8_t* data, size_t size) {
  size_t at = 8;
  while (size >= at + 12) {
    const uint64_t length = Big32(data + at);
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0 || length > size - at - 12) return false;
    if (std::memcmp(data + at + 4, "acTL", 4) == 0) return length >= 8 && Big32(data + at + 8) > 1;
    at += 12 + static_cast<size_t>(length);
  }
  return false;
}

}  // namespace

const char* UnreadPictureKind(const uint8_t* data, size_t size) {
  static constexpr uint8_t kJp2[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  static constexpr uint8_t kJxl[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if ((size >= 12 && std::memcmp(data, kJp2, 12) == 0) || Starts(data, size, "\xFF\x4F\xFF\x51"))
    return "a JPEG 2000 picture";
  if ((size >= 12 && std::memcmp(data, kJxl, 12) == 0) || Starts(data, size, "\xFF\x0A")) return "a JPEG XL picture";
  if (Starts(data, size, std::string_view("II*\0", 4)) || Starts(data, size, std::string_view("MM\0*", 4)) ||
      Starts(data, size, std::string_view("II+\0", 4)) || Starts(data, size, std::string_view("MM\0+", 4)))
    return "a TIFF picture";
  if (const char* iso = IsoKind(data, size)) return iso;
  if (Starts(data, size, "8BPS")) return "a Photoshop picture";
  if (Starts(data, size, "gimp xcf")) return "a GIMP picture";
  if (Starts(data, size, "\x76\x2F\x31\x01")) return "an OpenEXR picture";
  if (Starts(data, size, "qoif")) return "a QOI picture";
  if (Starts(data, size, "#?RADIANCE") || Starts(data, size, "#?RGBE")) return "a Radiance HDR picture";
  if (Starts(data, size, "DDS ")) return "a DirectDraw Surface picture";
  if (Starts(data, size, "farbfeld")) return "a farbfeld picture";
  if (size >= 12 && Starts(data, size, "RIFF") && std::memcmp(data + 8, "ACON", 4) == 0)
    return "a Windows animated cursor";
  if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' &&
      (data[2] == ' ' || data[2] == '\n' || data[2] == '\r' || data[2] == '\t'))
    return "a Netpbm picture";
  return nullptr;
}

bool IsAnimation(const uint8_t* data, size_t size) {
  if (Starts(data, size, "GIF87a") || Starts(data, size, "GIF89a")) return GifAnimated(data, size);
  if (Starts(data, size, "\x89PNG\r\n\x1A\n")) return PngAnimated(data, size);
  if (LooksLikeWebp(data, size)) return size >= 21 && std::memcmp(data + 12, "VP8X", 4) == 0 && (data[20] & 0x02);
  return false;
}

}  // namespace image
