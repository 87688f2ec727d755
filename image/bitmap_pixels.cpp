// Decoding a bitmap's pixels: see bitmap_pixels.hpp.
#include "image/bitmap_pixels.hpp"

#include <bit>

namespace image {
namespace {

uint32_t Little32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A channel's value under its mask, scaled to 0..255.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  // shift is the mask's trailing zero count and width its bit count. For 5-5-5 red (mask 0x7C00,
  // shift 10, width 5), a value of 16 gives (16*255+15)/31 = 132 and 31 gives 255. Channels of 8
  // or more bits keep their top 8 bits instead.
  const unsigned shift = static_cast<unsigned>(std::countr_zero(mask));
  const unsigned width = static_cast<unsigned>(std::popcount(mask));
  const uint32_t value = (pixel & mask) >> shift;
  if (width >= 8) return static_cast<uint8_t>(value >> (width - 8));
  const uint32_t top = (1u << width) - 1;
  return static_cast<uint8_t>((value * 255 + top / 2) / top);
}

// Palette entries are stored blue, green, red and are written out red first. An index past the
// entries present gives opaque black.
void PutIndex(const BitmapLayout& layout, unsigned index, uint8_t* pixel) {
  if (index < layout.paletteCount) {
    const uint8_t* entry = layout.palette + size_t{index} * layout.paletteEntryBytes;
    pixel[0] = entry[2];
    pixel[1] = entry[1];
    pixel[2] = entry[0];
  } else {
    pixel[0] = pixel[1] = pixel[2] = 0;
  }
  pixel[3] = 255;
}

void DecodeRow(const BitmapLayout& layout, const uint8_t* row, uint8_t* pixel) {
  const uint32_t bits = layout.bits;
  for (uint32_t x = 0; x < layout.width; ++x, pixel += 4) {
    if (bits <= 8) {
      const size_t bit = size_t{x} * bits;
      // Pixels are packed from the high bits. At 4 bits, x=2 reads bit 8, which is byte 1 shifted
      // by 4 (the high nibble), and x=3 reads bit 12, the low nibble of that byte.
      PutIndex(layout, (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1), pixel);
    } else if (bits == 24) {
      const uint8_t* p = row + size_t{x} * 3;
      pixel[0] = p[2];
      pixel[1] = p[1];
      pixel[2] = p[0];
      pixel[3] = 255;
    } else {
      const uint8_t* p = row + size_t{x} * (bits / 8);
      const uint32_t value = bits == 16 ? uint32_t{p[0]} | (uint32_t{p[1]} << 8) : Little32(p);
      for (int c = 0; c < 3; ++c) pixel[c] = Channel(value, layout.masks[c]);
      pixel[3] = layout.masks[3] != 0 ? Channel(value, layout.masks[3]) : 255;
    }
  }
}

bool DecodeRle(const BitmapLayout& layout, const uint8_t* data, uint64_t bytes, RgbaImage& out, std::string& why) {
  const bool four = layout.packing == BitmapPacking::kRle4;
  const uint64_t width = layout.width, height = layout.height;
  // y counts rows from the bottom, so put writes to output row height-1-y. put skips pixels
  // outside the image but still advances x.
  uint64_t x = 0, y = 0;  // y counts rows from the bottom
  uint64_t at = 0;
  auto put = [&](unsigned index) {
    if (x < width && y < height) PutIndex(layout, index, out.rgba.data() + ((height - 1 - y) * width + x) * 4);
    ++x;
  };
  while (y < height) {
    if (bytes - at < 2) {
      why = "the file ends too soon";
      return false;
    }
    const unsigned count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      // Only the part of a run inside the row is painted, and x still moves past the rest. For
      // example, with width 10, x 8 and count 5, two pixels are painted and x ends at 13, so that
      // row takes no more pixels.
      const uint64_t painted = x < width ? std::min<uint64_t>(count, width - x) : 0;
      for (uint64_t i = 0; i < painted; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
      x += count - painted;
      continue;
    }
    if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      return true;
    } else if (value == 2) {
      if (bytes - at < 2) {
        why = "the file ends too soon";
        return false;
      }
      // x is clamped to the width, but y may jump past the height, which ends decoding.
      x = std::min<uint64_t>(x + data[at], width);
      y += data[at + 1];
      at += 2;
    } else {
      // RLE4 n pixels fill (n+1)/2 bytes, padded to an even count. Value 5 takes 3 bytes, padded
      // to 4; RLE8 value 3 takes 3, padded to 4.
      const uint64_t literal = four ? (value + 1) / 2 : value;
      const uint64_t padded = (literal + 1) / 2 * 2;
      if (bytes - at < padded) {
        why = "the file ends too soon";
        return false;
      }
      const uint64_t painted = x < width ? std::min<uint64_t>(value, width - x) : 0;
      for (uint64_t i = 0; i < painted; ++i) {
        const uint8_t byte = data[at + (four ? i / 2 : i)];
        put(four ? (i % 2 == 0 ? byte >> 4 : byte & 15) : byte);
      }
      x += value - painted;
      at += padded;
    }
  }
  // Decoding ends once the last row is done even without an end-of-bitmap pair, and the data after
  // it is ignored.
  return true;
}

}  // namespace

// Bits are rounded up to whole 32-bit words; for example, width 3 at 24 bits gives (72+31)/32*4 =
// 12 bytes. The 64-bit arithmetic keeps large widths from wrapping.
uint64_t BitmapRowBytes(uint32_t width, uint32_t bits) { return (uint64_t{width} * bits + 31) / 32 * 4; }

bool DecodeBitmapPixels(const BitmapLayout& layout, const uint8_t* data, uint64_t bytes, RgbaImage& out,
                        std::string& why) {
  const uint64_t stride = BitmapRowBytes(layout.width, layout.bits);
  // Only plain rows are checked for length up front; RLE data is checked pair by pair as it is
  // decoded.
  if (layout.packing == BitmapPacking::kRows && stride * layout.height > bytes) {
    why = "the file ends too soon";
    return false;
  }
  out.width = layout.width;
  out.height = layout.height;
  // The output starts all zero, so pixels RLE leaves unpainted have alpha 0.
  out.rgba.assign(size_t{layout.width} * layout.height * 4, 0);
  if (layout.packing != BitmapPacking::kRows) return DecodeRle(layout, data, bytes, out, why);
  for (uint32_t y = 0; y < layout.height; ++y) {
    // The output is always top row first, so bottom-up files are read from their last stored row.
    const uint32_t fileRow = layout.topDown ? y : layout.height - 1 - y;
    DecodeRow(layout, data + stride * fileRow, out.rgba.data() + size_t{y} * layout.width * 4);
  }
  return true;
}

}  // namespace image
