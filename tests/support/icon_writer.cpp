// Icon files for tests and examples: see icon_writer.hpp.
#include "tests/support/icon_writer.hpp"

#include <cstdio>
#include <cstdlib>

#include "tests/support/byte_order.hpp"

namespace test_support {

// Each colour is stored in the file's byte order: blue, green, red, then a reserved zero.
std::array<IconColor, 16> StandardPalette() {
  // {blue, green, red, reserved}
  return {{{0x00, 0x00, 0x00, 0},
           {0x00, 0x00, 0x80, 0},
           {0x00, 0x80, 0x00, 0},
           {0x00, 0x80, 0x80, 0},
           {0x80, 0x00, 0x00, 0},
           {0x80, 0x00, 0x80, 0},
           {0x80, 0x80, 0x00, 0},
           {0xC0, 0xC0, 0xC0, 0},
           {0x80, 0x80, 0x80, 0},
           {0x00, 0x00, 0xFF, 0},
           {0x00, 0xFF, 0x00, 0},
           {0x00, 0xFF, 0xFF, 0},
           {0xFF, 0x00, 0x00, 0},
           {0xFF, 0x00, 0xFF, 0},
           {0xFF, 0xFF, 0x00, 0},
           {0xFF, 0xFF, 0xFF, 0}}};
}

// Builds the 16-byte directory record: width, height, colour count, a reserved zero, planes, bits
// per pixel, data size and data offset, all little-endian.
std::array<uint8_t, 16> IconEntry(uint8_t width, uint8_t height, uint8_t colorCount,
                                  uint32_t dataSize, uint32_t dataOffset) {
  std::vector<uint8_t> bytes{width, height, colorCount, 0};
  AppendLe16(bytes, 1);  // planes
  AppendLe16(bytes, 4);  // bits per pixel
  AppendLe32(bytes, dataSize);
  AppendLe32(bytes, dataOffset);
  std::array<uint8_t, 16> entry{};
  for (size_t i = 0; i < entry.size(); ++i) entry[i] = bytes[i];
  return entry;
}

std::vector<uint8_t> BuildIcon(const IconPicture& picture) {
  const size_t entries = 1 + picture.extraEntries.size();
  // The header is 6 bytes and each directory entry 16, so by default the data follows the
  // directory. One entry gives an offset of 22.
  const uint32_t offset = picture.dataOffset.value_or(static_cast<uint32_t>(6 + 16 * entries));

  std::vector<uint8_t> out;
  AppendLe16(out, picture.reserved);
  AppendLe16(out, picture.type);
  AppendLe16(out, picture.imageCount.value_or(static_cast<uint16_t>(entries)));
  // recordedOffset lets the directory claim an offset that differs from where the data is actually
  // placed.
  std::array<uint8_t, 16> first = IconEntry(picture.width, picture.height, picture.colorCount, kIconDataSize,
                                            picture.recordedOffset.value_or(offset));
  out.insert(out.end(), first.begin(), first.end());
  for (const auto& entry : picture.extraEntries) out.insert(out.end(), entry.begin(), entry.end());

  // The image data goes at its offset; a gap before it is zero-filled, and an
  // offset inside what is already written overwrites it.
  if (out.size() < offset) out.resize(offset, 0);
  std::vector<uint8_t> data;
  // Bitmap information header: the height counts colour bitmap and mask.
  AppendLe32(data, 40);
  AppendLe32(data, kIconSide);
  // Height is doubled because the colour bitmap and the mask are stacked. The fixed image size of
  // 512 + 128 is the pixel and mask bytes for a side of 32.
  AppendLe32(data, 2 * kIconSide);
  AppendLe16(data, 1);  // planes
  AppendLe16(data, 4);  // bits per pixel
  AppendLe32(data, 0);  // no compression
  AppendLe32(data, 512 + 128);
  // Resolution, colours used and important colours are all left as zero.
  AppendLe32(data, 0);
  AppendLe32(data, 0);
  AppendLe32(data, 0);
  AppendLe32(data, 0);
  for (const IconColor& c : picture.palette) {
    data.push_back(c.blue);
    data.push_back(c.green);
    data.push_back(c.red);
    data.push_back(c.reserved);
  }
  // Rows are written bottom-up, as the bitmap format stores them. Two 4-bit pixels go in each
  // byte, the left one in the high nibble, and values are masked to 0 to 15.
  for (int y = kIconSide - 1; y >= 0; --y) {
    for (int x = 0; x < kIconSide; x += 2) {
      uint8_t left = picture.pixels[y * kIconSide + x] & 15;
      uint8_t right = picture.pixels[y * kIconSide + x + 1] & 15;
      data.push_back(static_cast<uint8_t>(left << 4 | right));
    }
  }
  // The mask has one bit per pixel, most significant bit first, with a set bit meaning
  // transparent. A transparent first pixel of a row gives 0x80.
  for (int y = kIconSide - 1; y >= 0; --y) {
    for (int byte = 0; byte < kIconSide / 8; ++byte) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (picture.transparent[y * kIconSide + byte * 8 + bit])
          bits |= static_cast<uint8_t>(0x80 >> bit);
      data.push_back(bits);
    }
  }
  // Data placed past the end grows the buffer; data placed inside it overwrites what the header
  // wrote there.
  if (out.size() < offset + data.size()) out.resize(offset + data.size(), 0);
  for (size_t i = 0; i < data.size(); ++i) out[offset + i] = data[i];

  // Truncation applies only when shorter than the built file, which lets a test produce an icon
  // that ends early.
  if (picture.truncateTo && *picture.truncateTo < out.size()) out.resize(*picture.truncateTo);
  return out;
}

void WriteIcon(const std::string& path, const IconPicture& picture) {
  std::vector<uint8_t> bytes = BuildIcon(picture);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool ok = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose is checked too, since buffered bytes are only flushed there. Any failure aborts,
  // because tests cannot go on without the file.
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "icon writer: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace test_support
