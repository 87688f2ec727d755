// Icon files from image objects: see icon_encode.hpp.
#include "image/icon_encode.hpp"

#include "image/color_table.hpp"

namespace image {
namespace {

// Low byte first, so 744 goes out as 0xE8 then 0x02.
void PutWord(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The low word goes first, which keeps all 32 bits little-endian.
void PutLong(std::vector<uint8_t>& out, uint32_t value) {
  PutWord(out, static_cast<uint16_t>(value));
  PutWord(out, static_cast<uint16_t>(value >> 16));
}

}  // namespace

std::vector<uint8_t> EncodeIcon(const IndexedImage& image, bool transparent) {
  std::vector<uint8_t> out;
  // 766 is the 6-byte header, the 16-byte entry and the 744 bytes of data.
  out.reserve(kIconFileSize);
  PutWord(out, 0);  // reserved
  PutWord(out, 1);  // icon
  PutWord(out, 1);  // one image
  out.insert(out.end(), {32, 32, 16, 0});
  PutWord(out, 1);    // planes
  PutWord(out, 4);    // bits per pixel
  PutLong(out, 744);  // 40 + 64 + 512 + 128
  PutLong(out, 22);   // just after this entry
  PutLong(out, 40);
  PutLong(out, 32);
  PutLong(out, 64);
  PutWord(out, 1);
  PutWord(out, 4);
  PutLong(out, 0);
  // 640 is the 512 colour bytes plus the 128 mask bytes.
  PutLong(out, 640);
  PutLong(out, 0);
  PutLong(out, 0);
  PutLong(out, 16);
  PutLong(out, 0);
  for (const ColorEntry& color : ColorTable) out.insert(out.end(), {color.blue, color.green, color.red, 0});
  for (int row = 31; row >= 0; --row)
    for (int x = 0; x < 32; x += 2) {
      // Needs at least 32 x 32 pixels, each below 16: a larger right index would spill into the
      // left nibble.
      const uint8_t* pixel = image.pixels.data() + row * 32 + x;
      out.push_back(static_cast<uint8_t>(pixel[0] << 4 | pixel[1]));
    }
  for (int row = 31; row >= 0; --row)
    for (int x = 0; x < 32; x += 8) {
      // With k = 0 the bit is 0x80, the leftmost pixel; without `transparent` every mask byte
      // stays 0, so every pixel is opaque.
      uint8_t bits = 0;
      for (int k = 0; k < 8; ++k)
        if (transparent && image.pixels[static_cast<size_t>(row * 32 + x + k)] == kTransparentIndex)
          bits = static_cast<uint8_t>(bits | (0x80 >> k));
      out.push_back(bits);
    }
  return out;
}

}  // namespace image
