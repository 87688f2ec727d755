// BMP and GIF through stb_image (when the build found it).
#include <cstring>

#include "image/decoders.hpp"

#ifdef PIXSTOW_HAVE_STB
#include <stb_image.h>
#endif

namespace image {
namespace {
// Reads four bytes as little-endian; the caller must have checked that they lie inside the buffer.
uint32_t Little32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Little16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

bool IsBmp(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 'B' && data[1] == 'M'; }
bool IsGif(const uint8_t* data, size_t size) {
  return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

namespace {
#ifdef PIXSTOW_HAVE_STB
// stb_image takes an int length, so larger inputs are refused. The header is read alone first, so
// RefuseDimensions sees the sides before any pixel buffer is allocated.
bool DecodeWithStb(const uint8_t* data, size_t size, const char* kind, uint64_t bound, RgbaImage& out,
                   std::string& why) {
  if (size > INT32_MAX) {
    why = std::string("not a readable ") + kind + ": too large";
    return false;
  }
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels)) {
    why = std::string("not a readable ") + kind + ": " + stbi_failure_reason();
    return false;
  }
  why = RefuseDimensions(static_cast<uint64_t>(width), static_cast<uint64_t>(height), size, bound);
  if (!why.empty()) return false;
  // Asking for 4 components makes stb return RGBA whatever `channels` reports, so the buffer is
  // width x height x 4 bytes, the length copied below.
  stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
  if (pixels == nullptr) {
    why = std::string("not a readable ") + kind + ": " + stbi_failure_reason();
    return false;
  }
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.rgba.assign(pixels, pixels + size_t{out.width} * out.height * 4);
  // The pixels have been copied into `out`, so stb's buffer is freed here on the success path.
  stbi_image_free(pixels);
  return true;
}
#endif

}  // namespace

bool DecodeBmp(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  // BITMAPFILEHEADER (14 bytes: pixel data offset at 10), then the info
  // header: its size at 14, width at 18, height at 22, bits at 28,
  // compression at 30.
  if (size < 14 + 12 || (size < 14 + 40 && Little32(data + 14) != 12)) {
    why = "not a readable BMP: the file ends too soon";
    return false;
  }
  const uint64_t pixelsAt = Little32(data + 10);
  // The old 12-byte header holds 16-bit sides, the bits at 24, and no
  // compression.
  const bool core = Little32(data + 14) == 12;
  const int64_t width = core ? Little16(data + 18) : static_cast<int32_t>(Little32(data + 18));
  const int64_t height = core ? Little16(data + 20) : static_cast<int32_t>(Little32(data + 22));
  const uint64_t bits = Little16(data + (core ? 24 : 28));
  const uint32_t compression = core ? 0 : Little32(data + 30);
  const uint64_t w = width < 0 ? 0 : static_cast<uint64_t>(width);
  // Negative heights are taken by magnitude. Negating a value read from 32 bits cannot overflow
  // int64, even at INT32_MIN.
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -height : height);
  why = RefuseDimensions(w, h, size, 0);
  if (!why.empty()) return false;
  // BMP compression 1 and 2 are the 8-bit and 4-bit run-length codings.
  if (compression == 1 || compression == 2) {
    why = "a run-length compressed BMP, which is not read";
    return false;
  }
  if (compression == 0 || compression == 3) {
    // Rows are padded to 4 bytes: w=3 at 24 bits gives (72+31)/32*4 = 12. Checking pixelsAt > size
    // first keeps size - pixelsAt from wrapping.
    const uint64_t rowBytes = (w * bits + 31) / 32 * 4;
    if (bits == 0 || pixelsAt > size || rowBytes * h > size - pixelsAt) {
      why = "not a readable BMP: the file ends too soon";
      return false;
    }
  }
#ifdef PIXSTOW_HAVE_STB
  return DecodeWithStb(data, size, "BMP", 0, out, why);
#else
  (void)out;
  why = "BMP pictures are not supported by this build (it was made without stb_image)";
  return false;
#endif
}

bool DecodeGif(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  // 14 bytes is the 6-byte signature, the 7-byte screen descriptor and the 0x3B trailer, which
  // must be the last byte.
  if (size < 14 || data[size - 1] != 0x3B) {
    why = "not a readable GIF: the file ends too soon";
    return false;
  }
#ifdef PIXSTOW_HAVE_STB
  // The bound counts the file's bits in 12-bit codes at 4096 pixels each: 1200 bytes gives
  // 3,276,800.
  return DecodeWithStb(data, size, "GIF", uint64_t{size} * 4096 * 8 / 12, out, why);
#else
  (void)out;
  why = "GIF pictures are not supported by this build (it was made without stb_image)";
  return false;
#endif
}

}  // namespace image
