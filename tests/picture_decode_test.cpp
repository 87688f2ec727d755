// The BMP and GIF decoders and an icon's fallback between its images, on
// hostile files: every header kind and depth of BMP decoded to the pixels
// its layout gives, missing palette entries read as black, refusals that say
// what is wrong, GIF work bounded by the frame, and a damaged icon image
// passed over for the next best. The files are built here byte by byte from
// the formats; the expected pixels are worked out from them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "image/picture.hpp"
#include "tests/support/byte_order.hpp"
#include "tests/support/picture_writer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

using test_support::AppendLe16;
using test_support::AppendLe32;

// ---- BMP ----

// A BMP: the 14-byte file header, an information header of headerSize bytes
// (12: 16-bit sides and bits only), the masks after a 40-byte header when
// given, the palette and the pixel bytes exactly as the file holds them.
struct BmpPlan {
  uint32_t headerSize = 40;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bits = 24;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  std::vector<uint32_t> masks;  // red, green, blue[, alpha]
  Bytes palette;
  Bytes pixels;
  int64_t pixelsAt = -1;  // default: right after the palette
};

Bytes BuildBmp(const BmpPlan& plan) {
  Bytes info;
  AppendLe32(info, plan.headerSize);
  if (plan.headerSize == 12) {
    AppendLe16(info, static_cast<uint16_t>(plan.width));
    AppendLe16(info, static_cast<uint16_t>(plan.height));
    AppendLe16(info, 1);
    AppendLe16(info, plan.bits);
  } else {
    AppendLe32(info, static_cast<uint32_t>(plan.width));
    AppendLe32(info, static_cast<uint32_t>(plan.height));
    AppendLe16(info, 1);
    AppendLe16(info, plan.bits);
    AppendLe32(info, plan.compression);
    AppendLe32(info, static_cast<uint32_t>(plan.pixels.size()));
    AppendLe32(info, 2835);
    AppendLe32(info, 2835);
    AppendLe32(info, plan.colorsUsed);
    AppendLe32(info, 0);
    // From 52 bytes on the masks are part of the header (alpha from 56).
    for (size_t i = 0; info.size() < plan.headerSize; ++i)
      if (i < plan.masks.size()) AppendLe32(info, plan.masks[i]);
      else AppendLe32(info, 0);
    if (plan.headerSize == 40)
      for (uint32_t mask : plan.masks) AppendLe32(info, mask);
  }
  Bytes file = {'B', 'M'};
  const uint32_t pixelsAt = plan.pixelsAt >= 0 ? static_cast<uint32_t>(plan.pixelsAt)
                                               : static_cast<uint32_t>(14 + info.size() + plan.palette.size());
  AppendLe32(file, static_cast<uint32_t>(14 + info.size() + plan.palette.size() + plan.pixels.size()));
  AppendLe32(file, 0);
  AppendLe32(file, pixelsAt);
  file.insert(file.end(), info.begin(), info.end());
  file.insert(file.end(), plan.palette.begin(), plan.palette.end());
  file.insert(file.end(), plan.pixels.begin(), plan.pixels.end());
  return file;
}

bool Decode(const Bytes& file, image::RgbaImage& out, std::string& why) {
  return image::DecodePicture(file.data(), file.size(), out, why);
}

struct DecodeCase {
  const char* what;
  Bytes file;
  uint32_t width, height;
  Bytes rgba;
};

// Decodes the case's file and compares its size and pixels.
void ExpectDecoded(const DecodeCase& c) {
  image::RgbaImage out;
  std::string why;
  ASSERT_TRUE(Decode(c.file, out, why)) << why;
  EXPECT_EQ(out.width, c.width);
  EXPECT_EQ(out.height, c.height);
  EXPECT_EQ(out.rgba, c.rgba);
}

// Palettes: {blue, green, red, 0} entries, or {blue, green, red} for the
// 12-byte header.
const Bytes kPalette4 = {30, 20, 10, 0, 60, 50, 40, 0};
const Bytes kPalette3 = {30, 20, 10, 60, 50, 40};

std::vector<DecodeCase> BmpCases() {
  return {
      // Item of the old reader: uninitialised pixels for these four.
      {"8 bits, an index past the two palette entries reads as black",
       BuildBmp({40, 3, 1, 8, 0, 2, {}, kPalette4, {1, 0, 200, 0}, -1}), 3, 1,
       {40, 50, 60, 255, 10, 20, 30, 255, 0, 0, 0, 255}},
      // 1 bit, 12-byte header: rows of 4 bytes, bottom row first.
      {"12-byte header, 1 bit", BuildBmp({12, 2, 2, 1, 0, 0, {}, kPalette3, {0x40, 0, 0, 0, 0x80, 0, 0, 0}, -1}), 2, 2,
       {40, 50, 60, 255, 10, 20, 30, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
      // 8 bits, 12-byte header: the palette holds all 256 entries, of 3 bytes.
      {"12-byte header, 8 bits",
       [] {
         Bytes palette(256 * 3, 0);
         palette[255 * 3 + 2] = 99;  // entry 255 is red 99
         palette[1 * 3 + 0] = 7;     // entry 1 is blue 7
         return BuildBmp({12, 2, 1, 8, 0, 0, {}, palette, {255, 1, 0, 0}, -1});
       }(),
       2, 1, {99, 0, 0, 255, 0, 0, 7, 255}},
      {"top-down 24 bits (negative height)", BuildBmp({40, 1, -2, 24, 0, 0, {}, {}, {3, 2, 1, 0, 6, 5, 4, 0}, -1}), 1,
       2, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"4 bits, pixels in the high nibble first", BuildBmp({40, 3, 1, 4, 0, 0, {}, kPalette4, {0x10, 0x20, 0, 0}, -1}),
       3, 1, {40, 50, 60, 255, 10, 20, 30, 255, 0, 0, 0, 255}},
      // 16 bits without bit fields: 5-5-5.
      {"16 bits 5-5-5", BuildBmp({40, 2, 1, 16, 0, 0, {}, {}, {0xFF, 0x7F, 0x1F, 0x00}, -1}), 2, 1,
       {255, 255, 255, 255, 0, 0, 255, 255}},
      // 5-6-5 bit fields after a 40-byte header; blue 16 of 31 scales to 132.
      {"16 bits 5-6-5, 40-byte header + masks",
       BuildBmp({40, 3, 1, 16, 3, 0, {0xF800, 0x07E0, 0x001F}, {}, {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x00, 0, 0}, -1}),
       3, 1, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 132, 255}},
      {"16 bits 5-6-5, 52-byte header",
       BuildBmp({52, 1, 1, 16, 3, 0, {0xF800, 0x07E0, 0x001F}, {}, {0xE0, 0x07, 0, 0}, -1}), 1, 1, {0, 255, 0, 255}},
      {"16 bits 5-6-5, 108-byte header",
       BuildBmp({108, 1, 1, 16, 3, 0, {0xF800, 0x07E0, 0x001F, 0}, {}, {0x00, 0xF8, 0, 0}, -1}), 1, 1,
       {255, 0, 0, 255}},
      // 32 bits without bit fields: {blue, green, red, alpha}; alpha 0
      // everywhere means opaque, any other alpha counts.
      {"32 bits, alpha all 0 is opaque", BuildBmp({40, 1, 1, 32, 0, 0, {}, {}, {3, 2, 1, 0}, -1}), 1, 1,
       {1, 2, 3, 255}},
      {"32 bits with alpha", BuildBmp({40, 2, 1, 32, 0, 0, {}, {}, {3, 2, 1, 0, 6, 5, 4, 128}, -1}), 2, 1,
       {1, 2, 3, 0, 4, 5, 6, 128}},
      {"32 bits RGBA masks, 56-byte header",
       BuildBmp({56, 1, 1, 32, 3, 0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {}, {10, 20, 30, 40}, -1}), 1, 1,
       {10, 20, 30, 40}},
      {"32 bits RGBA masks, 124-byte header",
       BuildBmp({124, 1, 1, 32, 3, 0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {}, {10, 20, 30, 40}, -1}), 1, 1,
       {10, 20, 30, 40}},
      // RLE8, 4 x 2: bottom row a run of three 1s, end of line; top row
      // three literal pixels 1, 0, 7 (padded to 4 bytes; 7 is past the two
      // entries: black), end of bitmap. The fourth pixel of each row is
      // never painted: transparent.
      {"RLE8", BuildBmp({40, 4, 2, 8, 1, 2, {}, kPalette4, {3, 1, 0, 0, 0, 3, 1, 0, 7, 0, 0, 1}, -1}), 4, 2,
       {40, 50, 60, 255, 10, 20, 30, 255, 0, 0, 0, 255, 0, 0, 0, 0,
        40, 50, 60, 255, 40, 50, 60, 255, 40, 50, 60, 255, 0, 0, 0, 0}},
      // RLE4, 3 x 1: a run of 3 alternating the nibbles 1 and 0, then 9
      // more pixels cut at the row's end, end of bitmap.
      {"RLE4", BuildBmp({40, 3, 1, 4, 2, 2, {}, kPalette4, {3, 0x10, 9, 0x11, 0, 1}, -1}), 3, 1,
       {40, 50, 60, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
      // Delta {0, 2, 1, 1}: one right, one up, onto the top row.
      {"RLE8 delta", BuildBmp({40, 2, 2, 8, 1, 2, {}, kPalette4, {0, 2, 1, 1, 1, 1, 0, 1}, -1}), 2, 2,
       {0, 0, 0, 0, 40, 50, 60, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
}

TEST(BmpDecode, EveryHeaderDepthAndPackingGivesItsPixelsTheSameEachTime) {
  for (const DecodeCase& c : BmpCases()) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 2; ++round) ExpectDecoded(c);
  }
}

struct RefusalCase {
  const char* what;
  Bytes file;
  const char* why;  // a part of the reason
};

void ExpectRefusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string first;
    for (int round = 0; round < 2; ++round) {
      image::RgbaImage out;
      std::string why;
      EXPECT_FALSE(Decode(c.file, out, why));
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      // Words after the last colon: the reason itself.
      const size_t colon = why.rfind(':');
      EXPECT_NE(why.find_first_not_of(' ', colon == std::string::npos ? 0 : colon + 1), std::string::npos) << why;
      EXPECT_TRUE(out.rgba.empty());
      if (round == 0) first = why;
      else EXPECT_EQ(why, first);
    }
  }
}

TEST(BmpDecode, RefusalsSayWhatIsWrong) {
  const Bytes row24 = {1, 2, 3, 0};
  ExpectRefusals({
      {"pixels starting inside the header", BuildBmp({40, 1, 1, 24, 0, 0, {}, {}, row24, 30}),
       "not a readable BMP: its pixels start at byte 30, inside its headers (which end at byte 54)"},
      {"pixels starting inside the masks", BuildBmp({40, 1, 1, 16, 3, 0, {0xF800, 0x07E0, 0x1F}, {}, row24, 60}),
       "inside its headers (which end at byte 66)"},
      {"an empty mask", BuildBmp({40, 1, 1, 16, 3, 0, {0xF800, 0, 0x1F}, {}, row24, -1}),
       "not a readable BMP: its bit-field mask for green is empty"},
      {"equal masks", BuildBmp({40, 1, 1, 32, 3, 0, {0xFF, 0xFF, 0xFF00}, {}, row24, -1}),
       "not a readable BMP: its bit-field masks for red and green overlap"},
      {"a mask of two runs", BuildBmp({40, 1, 1, 32, 3, 0, {0xF0F, 0xF0, 0xF0000}, {}, row24, -1}),
       "its bit-field mask for red is not one run of bits"},
      {"a mask outside 16 bits", BuildBmp({40, 1, 1, 16, 3, 0, {0xF0000, 0xF0, 0xF}, {}, row24, -1}),
       "its bit-field mask for red lies outside its 16-bit pixels"},
      {"a header of 64 bytes", BuildBmp({64, 1, 1, 24, 0, 0, {}, {}, row24, -1}),
       "an information header of 64 bytes, not one of the kinds read"},
      {"2 bits a pixel", BuildBmp({40, 1, 1, 2, 0, 0, {}, kPalette4, row24, -1}), "2 bits a pixel"},
      {"RLE8 on 24 bits", BuildBmp({40, 1, 1, 24, 1, 0, {}, {}, row24, -1}), "RLE8 compression on 24-bit pixels"},
      {"top-down RLE", BuildBmp({40, 1, -1, 8, 1, 0, {}, kPalette4, {1, 0, 0, 1}, -1}), "on a top-down bitmap"},
      {"bit fields on 8 bits", BuildBmp({40, 1, 1, 8, 3, 0, {1, 2, 4}, {}, row24, -1}), "bit fields on 8-bit pixels"},
      {"JPEG inside", BuildBmp({40, 1, 1, 24, 4, 0, {}, {}, row24, -1}), "it holds a JPEG picture"},
      {"an unknown compression", BuildBmp({40, 1, 1, 24, 9, 0, {}, {}, row24, -1}), "(compression 9)"},
      {"a negative width", BuildBmp({40, -1, 1, 24, 0, 0, {}, {}, row24, -1}), "a negative width (-1)"},
      {"no pixels", BuildBmp({40, 0, 1, 24, 0, 0, {}, {}, row24, -1}), "a picture of no pixels"},
      {"rows past the end", BuildBmp({40, 1, 3, 24, 0, 0, {}, {}, row24, -1}), "not a readable BMP: the file ends too soon"},
      {"RLE cut short", BuildBmp({40, 4, 2, 8, 1, 0, {}, kPalette4, {3, 1, 0, 0}, -1}), "the file ends too soon"},
      {"headers cut short", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0}, "the file ends too soon"},
  });
}

// ---- GIF ----

// A frame's image data as the file holds it: the minimum code size, the
// packed codes in sub-blocks of up to 255 bytes, each after its length,
// and a 0 after the last.
Bytes FrameData(uint8_t minimumCodeSize, const Bytes& packed) {
  Bytes out = {minimumCodeSize};
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
               packed.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0);
  return out;
}

// The LZW data of a frame's indices at a minimum code size of 8: 9-bit
// codes, each index a literal, a clear code before every 254 of them, so
// that the code width never grows; then the end code. Packed from the low
// bit, in sub-blocks of up to 255 bytes and a 0 after the last.
Bytes LiteralLzw(const Bytes& indices) {
  std::vector<uint32_t> codes = {256};
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0 && i % 254 == 0) codes.push_back(256);
    codes.push_back(indices[i]);
  }
  codes.push_back(257);
  Bytes packed;
  uint32_t buffer = 0, held = 0;
  for (uint32_t code : codes) {
    buffer |= code << held;
    held += 9;
    for (; held >= 8; held -= 8, buffer >>= 8) packed.push_back(static_cast<uint8_t>(buffer));
  }
  if (held > 0) packed.push_back(static_cast<uint8_t>(buffer));
  return FrameData(8, packed);
}

// A GIF89a: screen, a global table of 2^k colours (RGB), an optional
// graphic control extension with a transparent index, one image descriptor
// and `data` (code size and sub-blocks), the trailer.
Bytes GifAround(uint16_t screenWidth, uint16_t screenHeight, const Bytes& colors, int transparent, uint16_t left,
                uint16_t top, uint16_t width, uint16_t height, bool interlaced, const Bytes& data) {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a'};
  AppendLe16(file, screenWidth);
  AppendLe16(file, screenHeight);
  unsigned sizeBits = 0;
  while ((3u << (sizeBits + 1)) < colors.size()) ++sizeBits;
  file.push_back(static_cast<uint8_t>(0x80 | 0x70 | sizeBits));
  file.push_back(0);
  file.push_back(0);
  Bytes table = colors;
  table.resize(3u << (sizeBits + 1), 0);
  file.insert(file.end(), table.begin(), table.end());
  if (transparent >= 0) file.insert(file.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<uint8_t>(transparent), 0});
  file.push_back(0x2C);
  AppendLe16(file, left);
  AppendLe16(file, top);
  AppendLe16(file, width);
  AppendLe16(file, height);
  file.push_back(interlaced ? 0x40 : 0);
  file.insert(file.end(), data.begin(), data.end());
  file.push_back(0x3B);
  return file;
}

// Rows (display order) in the order an interlaced GIF stores them.
Bytes Interlace(const Bytes& indices, uint16_t width, uint16_t height) {
  Bytes out;
  const uint16_t starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint16_t y = starts[pass]; y < height; y += steps[pass])
      out.insert(out.end(), indices.begin() + y * width, indices.begin() + (y + 1) * width);
  return out;
}

const Bytes kGifColors = {10, 20, 30, 40, 50, 60, 70, 80, 90};  // 3 colours, a table of 4

#ifdef PIXSTOW_TEST_HAVE_GIFLIB
TEST(GifDecode, FirstImageOnItsScreenWithTransparencyAndInterlace) {
  const Bytes frame = {0, 1, 2, 3, 0, 1};  // 2 x 3; index 3 is the table's padding: black
  const Bytes a = {10, 20, 30, 255}, b = {40, 50, 60, 255}, c = {70, 80, 90, 255}, black = {0, 0, 0, 255},
              clear = {0, 0, 0, 0};
  auto join = [](std::initializer_list<Bytes> pixels) {
    Bytes out;
    for (const Bytes& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<DecodeCase> cases = {
      {"2 x 3", GifAround(2, 3, kGifColors, -1, 0, 0, 2, 3, false, LiteralLzw(frame)), 2, 3,
       join({a, b, c, black, a, b})},
      {"interlaced", GifAround(2, 3, kGifColors, -1, 0, 0, 2, 3, true, LiteralLzw(Interlace(frame, 2, 3))), 2, 3,
       join({a, b, c, black, a, b})},
      {"index 1 transparent", GifAround(2, 3, kGifColors, 1, 0, 0, 2, 3, false, LiteralLzw(frame)), 2, 3,
       join({a, clear, c, black, a, clear})},
      // A 2 x 3 frame at (1, 1) on a 3 x 2 screen: cut to the screen, the
      // rest transparent.
      {"placed and cut by the screen", GifAround(3, 2, kGifColors, -1, 1, 1, 2, 3, false, LiteralLzw(frame)), 3, 2,
       join({clear, clear, clear, clear, a, b})},
      // A screen of no pixels: the image's extent.
      {"screen of 0 x 0", GifAround(0, 0, kGifColors, -1, 0, 0, 2, 3, false, LiteralLzw(frame)), 2, 3,
       join({a, b, c, black, a, b})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectDecoded(c);
  }
}

// LZW data whose codes each expand to ever longer runs: after a clear code,
// 0 and then every code just being defined (6, 7, ... 4095 at a minimum
// code size of 2), the width growing as a decoder grows it; repeated until
// `bytes` bytes. Thousands of pixels a code, 8 million a cycle of 6 KiB.
Bytes ChainLzw(size_t bytes) {
  Bytes packed;
  uint64_t buffer = 0;
  uint32_t held = 0, bits = 3, next = 6, limit = 8;
  auto emit = [&](uint32_t code) {
    buffer |= uint64_t{code} << held;
    held += bits;
    for (; held >= 8; held -= 8, buffer >>= 8) packed.push_back(static_cast<uint8_t>(buffer));
    if (next < 4097 && ++next > limit && bits < 12) {
      limit <<= 1;
      ++bits;
    }
  };
  while (packed.size() < bytes) {
    emit(4);
    bits = 3, next = 6, limit = 8;
    emit(0);
    for (uint32_t code = 6; code <= 4095; ++code) emit(code);
  }
  return FrameData(2, packed);
}

TEST(GifDecode, WorkIsBoundedByTheFrameNotByWhatTheCodesExpandTo) {
  const Bytes chain = ChainLzw(size_t{1} << 20);
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"1 x 1 frame on a 1 x 1 screen", GifAround(1, 1, kGifColors, -1, 0, 0, 1, 1, false, chain)},
      {"4096 x 4096 interlaced frame on a 1 x 1 screen", GifAround(1, 1, kGifColors, -1, 0, 0, 4096, 4096, true, chain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::clock_t start = std::clock();
    image::RgbaImage out;
    std::string why;
    const bool ok = Decode(c.file, out, why);
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    // A generous bound of processor time, not a speed target: a decoder
    // that follows the codes spends many seconds here.
    EXPECT_LT(seconds, 2.0);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(out.rgba, (Bytes{10, 20, 30, 255}));
  }
}

TEST(GifDecode, RefusalsSayWhatIsWrong) {
  Bytes noImage = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
  Bytes codeSize13 = LiteralLzw({0});
  codeSize13[0] = 13;
  Bytes lzw = LiteralLzw({0, 1, 2, 0});
  const Bytes whole = GifAround(2, 2, kGifColors, -1, 0, 0, 2, 2, false, lzw);
  const Bytes cut(whole.begin(), whole.end() - 4);
  ExpectRefusals({
      {"no image", noImage, "not a readable GIF: it holds no image"},
      {"an LZW code size of 13", GifAround(1, 1, kGifColors, -1, 0, 0, 1, 1, false, codeSize13),
       "not a readable GIF: an LZW code size of 13, where the format allows at most 8"},
      {"data cut short", cut, "not a readable GIF: the file ends too soon"},
      {"fewer pixels than the frame", GifAround(2, 2, kGifColors, -1, 0, 0, 2, 2, false, LiteralLzw({0, 1})),
       "not a readable GIF: the file ends too soon"},
      {"an image of no pixels", GifAround(2, 2, kGifColors, -1, 0, 0, 0, 2, false, lzw),
       "its first image has no pixels (0 x 2)"},
      {"a screen over the side limit", GifAround(20000, 1, kGifColors, -1, 0, 0, 1, 1, false, LiteralLzw({0})),
       "over 16,384 on a side"},
  });
}
#else
TEST(GifDecode, ABuildWithoutGiflibSaysSo) {
  ExpectRefusals({{"a GIF", GifAround(1, 1, kGifColors, -1, 0, 0, 1, 1, false, LiteralLzw({0})),
                   "GIF pictures are not read by this build (it was made without giflib)"}});
}
#endif

// ---- an icon's images ----

TEST(IconDecode, ADamagedImageIsPassedOverForTheNextBest) {
  using test_support::BuildIconFile;
  using test_support::IconBitmap;
  // The 48 x 48 PNG is the best choice (the smallest not below 32 x 32);
  // its data is damaged past its header.
  // A stored zlib block's length (at 44) no longer matches its complement.
  Bytes png = test_support::RgbaPng(48, 48, Bytes(48 * 48 * 4, 200));
  png[44] ^= 0xFF;
  Bytes png64 = test_support::RgbaPng(64, 64, Bytes(64 * 64 * 4, 200));
  png64[44] ^= 0xFF;
  const Bytes small = IconBitmap(1, 1, 24, {}, {3, 2, 1}, {});
  {
    image::RgbaImage out;
    std::string why;
    ASSERT_TRUE(Decode(BuildIconFile({{48, 48, 0, 32, png}, {1, 1, 0, 24, small}}), out, why)) << why;
    EXPECT_EQ(out.width, 1u);
    EXPECT_EQ(out.rgba, (Bytes{1, 2, 3, 255}));
  }
  ExpectRefusals({
      {"the only image damaged", BuildIconFile({{48, 48, 0, 32, png}}),
       "the icon's image cannot be read: image 1 (48 x 48 PNG): not a readable PNG: "},
      {"both damaged", BuildIconFile({{64, 64, 0, 32, png64}, {48, 48, 0, 32, png}}),
       "none of the icon's 2 images can be read, the best: image 2 (48 x 48 PNG): not a readable PNG: "},
  });
}

}  // namespace
