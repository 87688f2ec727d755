// BMP files, decoded here (see bitmap_pixels.hpp for the pixels).
//
// A file header of 14 bytes ("BM", file size, reserved, where the pixels
// start at 10), then an information header whose size (at 14) tells its
// kind: 12 bytes (OS/2 and Windows 2: 16-bit width and height at 18 and 20,
// planes, bits at 24; a palette of 3-byte entries), or 40, 52, 56, 108 and
// 124 (width and height as signed 32 bits at 18 and 22, a negative height
// meaning top-down, bits at 28, compression at 30, colours used at 46; the
// red, green and blue masks at 54, 58 and 62 from 52 bytes on and the alpha
// mask at 66 from 56; a palette of 4-byte entries). A 40-byte header with
// bit fields is followed by 3 masks (4 with alpha bit fields).
//
// - Refused with the reason: another header size, bits other than 1, 4, 8,
//   16, 24 or 32, a compression that does not fit the bits (RLE8 needs 8,
//   RLE4 4, bit fields 16 or 32) or is not one of these, JPEG or PNG inside,
//   bit-field masks that are empty, overlap, are not one run of bits or lie
//   outside the pixel, pixels that start inside the headers, rows past the
//   end of the file, top-down RLE, and dimensions picture.hpp refuses.
// - The palette lies between the headers and the pixels: entries that would
//   lie past the pixels' start are missing and read as black.
// - Without bit fields 16 bits are 5-5-5 and 32 bits {blue, green, red,
//   alpha}; a 32-bit or alpha-masked bitmap whose alpha is 0 everywhere is
//   opaque (most writers leave that byte 0).
#include <algorithm>
#include <bit>

#include "image/bitmap_pixels.hpp"
#include "image/decoders.hpp"

namespace image {
namespace {

constexpr uint64_t kFileHeader = 14;

uint32_t Little32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Little16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

const char* const kChannels[4] = {"red", "green", "blue", "alpha"};

// Empty, or what is wrong with the masks of a `bits`-bit bitmap.
std::string CheckMasks(const uint32_t (&masks)[4], uint32_t bits) {
  for (int c = 0; c < 4; ++c) {
    const uint32_t mask = masks[c];
    const std::string name = kChannels[c];
    if (mask == 0) {
      if (c < 3) return "its bit-field mask for " + name + " is empty";
      continue;
    }
    if (bits < 32 && (mask >> bits) != 0)
      return "its bit-field mask for " + name + " lies outside its " + std::to_string(bits) + "-bit pixels";
    const uint32_t run = mask >> std::countr_zero(mask);
    if ((run & (run + 1)) != 0) return "its bit-field mask for " + name + " is not one run of bits";
    for (int d = 0; d < c; ++d)
      if ((masks[d] & mask) != 0) return "its bit-field masks for " + std::string(kChannels[d]) + " and " + name + " overlap";
  }
  return "";
}

std::string CompressionName(uint32_t compression) {
  switch (compression) {
    case 1: return "RLE8 compression";
    case 2: return "RLE4 compression";
    case 3: return "bit fields";
    case 6: return "alpha bit fields";
  }
  return "compression " + std::to_string(compression);
}

// Reads the headers into layout; empty or the reason. `pixelsAt` is where
// the pixels start.
std::string Unreadable(const std::string& reason) { return "not a readable BMP: " + reason; }

std::string ReadHeaders(const uint8_t* data, size_t size, BitmapLayout& layout, uint64_t& pixelsAt) {
  if (size < kFileHeader + 4) return Unreadable("the file ends too soon");
  const uint32_t headerSize = Little32(data + kFileHeader);
  if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124)
    return Unreadable("an information header of " + std::to_string(headerSize) +
           " bytes, not one of the kinds read (12, 40, 52, 56, 108 or 124 bytes)");
  if (size < kFileHeader + headerSize) return Unreadable("the file ends too soon");
  const bool core = headerSize == 12;
  int64_t width, height;
  uint32_t bits, compression = 0, used = 0;
  if (core) {
    width = Little16(data + 18);
    height = Little16(data + 20);
    bits = Little16(data + 24);
  } else {
    width = static_cast<int32_t>(Little32(data + 18));
    height = static_cast<int32_t>(Little32(data + 22));
    bits = Little16(data + 28);
    compression = Little32(data + 30);
    used = Little32(data + 46);
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return Unreadable(std::to_string(bits) + " bits a pixel, not one of 1, 4, 8, 16, 24 or 32");
  if (width < 0) return Unreadable("a negative width (" + std::to_string(width) + ")");
  layout.topDown = height < 0;
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  std::string refusal = RefuseDimensions(static_cast<uint64_t>(width), rows, size, 0);
  if (!refusal.empty()) return refusal;
  layout.width = static_cast<uint32_t>(width);
  layout.height = static_cast<uint32_t>(rows);
  layout.bits = bits;

  uint64_t headersEnd = kFileHeader + headerSize;
  switch (compression) {
    case 0:
      if (bits == 16) {
        layout.masks[0] = 0x7C00;
        layout.masks[1] = 0x03E0;
        layout.masks[2] = 0x001F;
      } else if (bits == 32) {
        layout.masks[0] = 0x00FF0000;
        layout.masks[1] = 0x0000FF00;
        layout.masks[2] = 0x000000FF;
        layout.masks[3] = 0xFF000000;
      }
      break;
    case 1:
    case 2:
      if (bits != (compression == 1 ? 8u : 4u))
        return Unreadable(CompressionName(compression) + " on " + std::to_string(bits) + "-bit pixels");
      if (layout.topDown) return Unreadable(CompressionName(compression) + " on a top-down bitmap, which the format does not allow");
      layout.packing = compression == 1 ? BitmapPacking::kRle8 : BitmapPacking::kRle4;
      break;
    case 3:
    case 6: {
      if (bits != 16 && bits != 32)
        return Unreadable(CompressionName(compression) + " on " + std::to_string(bits) + "-bit pixels");
      // Only the 40-byte header is followed by its masks; the larger ones
      // hold them, the alpha mask from 56 bytes on.
      const int count = headerSize == 40 && compression == 6 ? 4 : 3;
      const uint8_t* at = data + 54;
      if (headerSize == 40) {
        headersEnd += uint64_t(count) * 4;
        if (size < headersEnd) return Unreadable("the file ends too soon");
      }
      for (int c = 0; c < count; ++c) layout.masks[c] = Little32(at + c * 4);
      if (headerSize >= 56) layout.masks[3] = Little32(data + 66);
      std::string why = CheckMasks(layout.masks, bits);
      if (!why.empty()) return Unreadable(why);
      break;
    }
    case 4: return Unreadable("it holds a JPEG picture, which is not read");
    case 5: return Unreadable("it holds a PNG picture, which is not read");
    default: return Unreadable("compressed in a way not read (compression " + std::to_string(compression) + ")");
  }

  pixelsAt = Little32(data + 10);
  if (pixelsAt < headersEnd)
    return Unreadable("its pixels start at byte " + std::to_string(pixelsAt) + ", inside its headers (which end at byte " +
           std::to_string(headersEnd) + ")");
  if (pixelsAt > size) return Unreadable("the file ends too soon");
  if (bits <= 8) {
    const uint32_t entries = 1u << bits;
    const uint32_t declared = core || used == 0 || used > entries ? entries : used;
    layout.paletteEntryBytes = core ? 3 : 4;
    layout.palette = data + headersEnd;
    layout.paletteCount =
        static_cast<uint32_t>(std::min<uint64_t>(declared, (pixelsAt - headersEnd) / layout.paletteEntryBytes));
  }
  return "";
}

}  // namespace

bool IsBmp(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 'B' && data[1] == 'M'; }

bool DecodeBmp(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  BitmapLayout layout;
  uint64_t pixelsAt = 0;
  why = ReadHeaders(data, size, layout, pixelsAt);
  if (why.empty() && !DecodeBitmapPixels(layout, data + pixelsAt, size - pixelsAt, out, why))
    why = Unreadable(why);
  if (!why.empty()) {
    out = RgbaImage{};
    return false;
  }
  if (layout.masks[3] != 0 && layout.packing == BitmapPacking::kRows) {
    bool anyAlpha = false;
    for (size_t i = 3; i < out.rgba.size() && !anyAlpha; i += 4) anyAlpha = out.rgba[i] != 0;
    if (!anyAlpha)
      for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  }
  return true;
}

}  // namespace image
