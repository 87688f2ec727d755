// Picture files built from their formats: see picture_writer.hpp.
#include "tests/support/picture_writer.hpp"

#include "tests/support/byte_order.hpp"

namespace test_support {
namespace {

// Writes the length of the data alone, then the type and the data, then a CRC-32 taken over the
// type and the data together; that is why the type and data are first joined into one buffer.
void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  AppendBe32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  AppendBe32(png, Crc32(typed.data(), typed.size()));
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Bitwise, reflected CRC-32 with no lookup table: `0u - (crc & 1)` is all ones when the low
    // bit is set and zero otherwise, so the polynomial is XORed in only after a 1 bit is shifted
    // out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::vector<uint8_t> BuildPng(const PngPlan& plan) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  AppendBe32(header, plan.width);
  AppendBe32(header, plan.height);
  header.insert(header.end(), {plan.depth, plan.colorType, 0, 0, 0});
  Chunk(png, "IHDR", header);
  if (!plan.palette.empty()) Chunk(png, "PLTE", plan.palette);
  if (!plan.alphas.empty()) Chunk(png, "tRNS", plan.alphas);

  // The row width comes from the size of `rows`: for example, 24 bytes over height 3 gives 8 bytes
  // a row (2 RGBA pixels). Any remainder is dropped, and height 0 gives no rows.
  const size_t rowBytes = plan.height == 0 ? 0 : plan.rows.size() / plan.height;
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < plan.height; ++y) {
    // Each row starts with filter type 0, so its bytes are stored unchanged.
    raw.push_back(0);
    raw.insert(raw.end(), plan.rows.begin() + y * rowBytes, plan.rows.begin() + (y + 1) * rowBytes);
  }
  // zlib: header 0x78 0x01, stored blocks of at most 65535 bytes
  // {final flag, length, its complement, bytes}, Adler-32 big-endian.
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  // The do-while writes one final block of length 0 even when `raw` is empty, since a zlib stream
  // needs at least one block.
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // Only the last block carries the final flag: for example, 70000 bytes give a block of 65535
    // with flag 0, then a block of 4465 with flag 1.
    z.push_back(at + n == raw.size() ? 1 : 0);
    AppendLe16(z, static_cast<uint32_t>(n));
    AppendLe16(z, static_cast<uint32_t>(~n & 0xFFFF));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes: `a` starts at 1 and `b` at 0, both kept modulo 65521.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  AppendBe32(z, (b << 16) | a);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

std::vector<uint8_t> RgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  return BuildPng({width, height, 8, 6, rgba, {}, {}});
}

std::vector<uint8_t> BuildIconFile(const std::vector<IconImage>& images) {
  std::vector<uint8_t> file;
  AppendLe16(file, 0);
  AppendLe16(file, 1);
  AppendLe16(file, static_cast<uint32_t>(images.size()));
  // Image data starts after the 6-byte header and all 16-byte entries: with two images, the first
  // is at 38 and the second at 38 plus the first image's size. The data follows in the same order
  // as the entries.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const IconImage& image : images) {
    file.insert(file.end(), {image.width, image.height, image.colorCount, 0});
    AppendLe16(file, 1);
    AppendLe16(file, image.bits);
    AppendLe32(file, static_cast<uint32_t>(image.data.size()));
    AppendLe32(file, offset);
    offset += static_cast<uint32_t>(image.data.size());
  }
  for (const IconImage& image : images) file.insert(file.end(), image.data.begin(), image.data.end());
  return file;
}

std::vector<uint8_t> IconBitmap(uint32_t width, uint32_t height, uint16_t bits,
                                const std::vector<std::array<uint8_t, 4>>& palette,
                                const std::vector<uint8_t>& pixels, const std::vector<bool>& transparent) {
  std::vector<uint8_t> data;
  AppendLe32(data, 40);
  AppendLe32(data, width);
  // The height is doubled because the mask rows follow the colour rows.
  AppendLe32(data, height * 2);
  AppendLe16(data, 1);
  AppendLe16(data, bits);
  for (int i = 0; i < 4; ++i) AppendLe32(data, 0);  // compression, image size, resolutions
  // Colours used: 0 means all 2^bits.
  AppendLe32(data, bits <= 8 && palette.size() != (1u << bits) ? static_cast<uint32_t>(palette.size()) : 0);
  AppendLe32(data, 0);
  for (const auto& entry : palette) data.insert(data.end(), entry.begin(), entry.end());
  // Each row is rounded up to a multiple of 4 bytes: width 5 at 4 bits is 20 bits, which becomes 4
  // bytes.
  const size_t stride = (size_t{width} * bits + 31) / 32 * 4;
  const size_t bytesPerPixel = bits / 8;
  // `r` counts down from height - 1 to 0, so the bottom row is written first even though `pixels`
  // lists rows from the top.
  for (uint32_t r = height; r-- > 0;) {
    std::vector<uint8_t> row(stride, 0);
    for (uint32_t x = 0; x < width; ++x) {
      const size_t p = size_t{r} * width + x;
      if (bits >= 16) {
        for (size_t c = 0; c < bytesPerPixel; ++c) row[x * bytesPerPixel + c] = pixels[p * bytesPerPixel + c];
      } else {
        const size_t bit = size_t{x} * bits;
        // Packs indices from the high bits down: at 4 bits, x = 0 is shifted by 4 into the high
        // nibble and x = 1 is not shifted.
        row[bit / 8] |= static_cast<uint8_t>(pixels[p] << (8 - bits - bit % 8));
      }
    }
    data.insert(data.end(), row.begin(), row.end());
  }
  // The mask has one bit a pixel, each row padded to 4 bytes, with the leftmost pixel at 0x80.
  const size_t maskStride = (size_t{width} + 31) / 32 * 4;
  for (uint32_t r = height; r-- > 0;) {
    std::vector<uint8_t> row(maskStride, 0);
    for (uint32_t x = 0; x < width; ++x)
      if (!transparent.empty() && transparent[size_t{r} * width + x]) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    data.insert(data.end(), row.begin(), row.end());
  }
  return data;
}

}  // namespace test_support
