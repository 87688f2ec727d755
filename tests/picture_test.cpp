// Pictures in: decoding icons, PNG and BMP to RGBA, choosing an icon's image,
// refusing broken and hostile files, scaling into 32 x 32 in linear light and
// mapping to the colour table. The files are built byte by byte from their
// formats (tests/support/picture_writer.hpp); the expected values are worked
// out here from the rules, not taken from the code's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "image/color_table.hpp"
#include "image/picture.hpp"
#include "image/picture_convert.hpp"
#include "tests/support/picture_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::BuildIconFile;
using test_support::BuildPng;
using test_support::IconBitmap;
using test_support::IconImage;
using test_support::PngPlan;
using test_support::RgbaPng;
using Bytes = std::vector<uint8_t>;

Bytes Decoded(const Bytes& file, uint32_t& width, uint32_t& height) {
  image::RgbaImage out;
  std::string why;
  EXPECT_TRUE(image::DecodePicture(file.data(), file.size(), out, why)) << why;
  width = out.width;
  height = out.height;
  return out.rgba;
}

// ---- decoding ----

struct DecodeCase {
  const char* what;
  Bytes file;
  uint32_t width, height;
  Bytes rgba;
};

std::vector<DecodeCase> DecodeCases() {
  const std::vector<std::array<uint8_t, 4>> twoColours = {{{30, 20, 10, 0}}, {{255, 255, 255, 0}}};
  std::vector<uint8_t> png2x1 = RgbaPng(2, 1, {1, 2, 3, 4, 250, 251, 252, 253});
  return {
      {"PNG RGBA 8", png2x1, 2, 1, {1, 2, 3, 4, 250, 251, 252, 253}},
      {"PNG RGB 8", BuildPng({2, 1, 8, 2, {9, 8, 7, 6, 5, 4}, {}, {}}), 2, 1, {9, 8, 7, 255, 6, 5, 4, 255}},
      // 1-bit grey: bit 1 is white, bit 0 black; the row's last 6 bits pad.
      {"PNG grey 1", BuildPng({2, 1, 1, 0, {0x80}, {}, {}}), 2, 1, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"PNG grey+alpha 8", BuildPng({1, 1, 8, 4, {100, 50}, {}, {}}), 1, 1, {100, 100, 100, 50}},
      // 16 bits to 8: (v * 255 + 32895) >> 16.
      {"PNG RGB 16", BuildPng({1, 1, 16, 2, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}, {}, {}}), 1, 1, {18, 171, 255, 255}},
      // 2-bit palette, entry 0 transparent through tRNS: pixels 0 and 1.
      {"PNG palette 2 + tRNS", BuildPng({2, 1, 2, 3, {0x10}, {10, 20, 30, 40, 50, 60}, {0}}), 2, 1,
       {10, 20, 30, 0, 40, 50, 60, 255}},
      {"icon 1-bit with mask", BuildIconFile({{2, 1, 2, 1, IconBitmap(2, 1, 1, twoColours, {1, 0}, {false, true})}}),
       2, 1, {255, 255, 255, 255, 10, 20, 30, 0}},
      {"icon 4-bit", BuildIconFile({{2, 1, 16, 4, IconBitmap(2, 1, 4, twoColours, {0, 1}, {})}}), 2, 1,
       {10, 20, 30, 255, 255, 255, 255, 255}},
      // A palette index past the palette's two colours gives black.
      {"icon 8-bit", BuildIconFile({{2, 1, 0, 8, IconBitmap(2, 1, 8, twoColours, {1, 7}, {})}}), 2, 1,
       {255, 255, 255, 255, 0, 0, 0, 255}},
      // Two rows: the file holds the bottom row first.
      {"icon 24-bit", BuildIconFile({{1, 2, 0, 24, IconBitmap(1, 2, 24, {}, {3, 2, 1, 6, 5, 4}, {false, true})}}), 1, 2,
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"icon 32-bit alpha (mask ignored)",
       BuildIconFile({{2, 1, 0, 32, IconBitmap(2, 1, 32, {}, {3, 2, 1, 128, 6, 5, 4, 0}, {true, false})}}), 2, 1,
       {1, 2, 3, 128, 4, 5, 6, 0}},
      {"icon 32-bit all alpha 0 (mask counts)",
       BuildIconFile({{2, 1, 0, 32, IconBitmap(2, 1, 32, {}, {3, 2, 1, 0, 6, 5, 4, 0}, {true, false})}}), 2, 1,
       {1, 2, 3, 0, 4, 5, 6, 255}},
      {"icon holding a PNG", BuildIconFile({{2, 1, 0, 32, png2x1}}), 2, 1, {1, 2, 3, 4, 250, 251, 252, 253}},
  };
}

TEST(PictureDecode, EveryKindOfPixelComesOutAsStraightRgba) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.what);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(Decoded(c.file, width, height), c.rgba);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(PictureDecode, Bmp24BitFromItsHeaders) {
  // File header (14 bytes: "BM", size, 0, pixel offset 54), info header
  // (40: 2 x 1, 1 plane, 24 bits, no compression), one row padded to 8.
  Bytes bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
  bmp.resize(54, 0);
  bmp.insert(bmp.end(), {3, 2, 1, 6, 5, 4, 0, 0});
  uint32_t width = 0, height = 0;
  EXPECT_EQ(Decoded(bmp, width, height), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
}

// ---- choosing an icon's image ----

image::IconImageInfo Info(uint32_t width, uint32_t height, uint32_t bits, bool png = false) {
  image::IconImageInfo info;
  info.width = width;
  info.height = height;
  info.bitsPerPixel = bits;
  info.png = png;
  info.exact = !png && width == 32 && height == 32 && bits == 4;
  return info;
}

TEST(PictureChoice, ExactFirstThenSmallestNotBelow32ThenDeepest) {
  struct Case {
    const char* what;
    std::vector<image::IconImageInfo> images;
    size_t chosen;
  } cases[] = {
      {"an exact image wins", {Info(16, 16, 32), Info(32, 32, 32, true), Info(32, 32, 4), Info(48, 48, 32)}, 2},
      {"smallest not below 32, deepest", {Info(16, 16, 32), Info(48, 48, 8), Info(48, 48, 32), Info(256, 256, 32)}, 2},
      {"32 x 32 at 8 bits is not exact", {Info(64, 64, 32), Info(32, 32, 8)}, 1},
      {"one side below 32 does not cover", {Info(256, 16, 32), Info(64, 64, 24)}, 1},
      {"all below 32: the largest", {Info(16, 16, 4), Info(24, 24, 32), Info(16, 16, 32)}, 1},
      {"equal in all: the first", {Info(48, 48, 32), Info(48, 48, 32)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(image::ChooseIconImage(c.images), c.chosen);
  }
}

TEST(PictureChoice, AnIconsImagesAreReadFromTheirOwnHeaders) {
  // The directory claims 16 x 16 (and 0 for 256); the headers tell the truth.
  const Bytes exact = IconBitmap(32, 32, 4, {{{0, 0, 0, 0}}}, Bytes(1024, 0), {});
  const Bytes big = RgbaPng(40, 40, Bytes(40 * 40 * 4, 255));
  const Bytes file = BuildIconFile({{16, 16, 0, 32, big}, {16, 16, 16, 4, exact}, {0, 0, 0, 32, {1, 2, 3}}});
  std::vector<image::IconImageInfo> images;
  std::string why;
  ASSERT_TRUE(image::ListIconImages(file.data(), file.size(), images, why)) << why;
  ASSERT_EQ(images.size(), 2u);  // the third image's data is no image
  EXPECT_TRUE(images[0].png);
  EXPECT_EQ(images[0].width, 40u);
  EXPECT_EQ(images[0].bitsPerPixel, 32u);
  EXPECT_TRUE(images[1].exact);
  EXPECT_EQ(images[1].entry, 1u);
  EXPECT_EQ(image::ChooseIconImage(images), 1u);
}

// ---- refusals ----

Bytes PngClaiming(uint32_t width, uint32_t height, size_t idatBytes) {
  Bytes png = BuildPng({1, 1, 8, 6, {0, 0, 0, 0}, {}, {}});
  // IHDR data starts at 16: rewrite the dimensions and its CRC.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  const uint32_t crc = test_support::Crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  if (idatBytes == 0) return png;
  // Replace the IDAT by one of idatBytes bytes (never decompressed).
  Bytes out(png.begin(), png.begin() + 33);
  Bytes chunk = {'I', 'D', 'A', 'T'};
  chunk.resize(4 + idatBytes, 0x5A);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(idatBytes >> shift));
  out.insert(out.end(), chunk.begin(), chunk.end());
  const uint32_t crc2 = test_support::Crc32(chunk.data(), chunk.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc2 >> shift));
  const Bytes end = BuildPng({1, 1, 8, 6, {0, 0, 0, 0}, {}, {}});
  out.insert(out.end(), end.end() - 12, end.end());  // IEND
  return out;
}

TEST(PictureRefusal, BrokenAndHostilePicturesAreRefusedWithAReason) {
  Bytes png = RgbaPng(2, 2, Bytes(16, 7));
  Bytes cut(png.begin(), png.end() - 20);
  Bytes badCrc = png;
  badCrc[35] ^= 1;  // inside the IDAT data
  Bytes icon = BuildIconFile({{2, 1, 0, 32, IconBitmap(2, 1, 32, {}, Bytes(8, 1), {})}});
  Bytes iconCut(icon.begin(), icon.end() - 3);
  Bytes icon16 = BuildIconFile({{2, 1, 0, 16, IconBitmap(2, 1, 16, {}, Bytes(4, 1), {})}});
  Bytes iconHuge = icon;
  iconHuge[22 + 4 + 2] = 0x10;  // bitmap width 0x100002 (header at 22)
  Bytes noImages = {0, 0, 1, 0, 0, 0};
  Bytes bmpCut = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 1, 0, 24, 0};
  bmpCut.resize(54 + 100, 0);
  Bytes gifCut = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0};
  struct Case {
    const char* what;
    Bytes file;
    const char* why;
  } cases[] = {
      {"empty", {}, "not a picture this tool reads"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "not a picture this tool reads"},
      {"PNG cut short", cut, "ends too soon"},
      {"PNG with a damaged chunk", badCrc, "not a readable PNG"},
      {"PNG wider than 16384", PngClaiming(16385, 1, 0), "over 16,384 on a side"},
      {"PNG claiming more than its data holds", PngClaiming(10000, 10000, 1000), "more than its"},
      {"PNG decompression bomb", PngClaiming(6000, 6000, 200000), "decompression bomb"},
      {"icon of no images", noImages, "no images"},
      {"icon cut short", iconCut, "past the end of the file"},
      {"icon of 16-bit pixels", icon16, "16 bits a pixel"},
      {"icon claiming a huge bitmap", iconHuge, "over 16,384 on a side"},
      {"BMP cut short", bmpCut, "ends too soon"},
#ifdef PIXSTOW_TEST_HAVE_GIFLIB
      {"GIF cut short", gifCut, "ends too soon"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    image::RgbaImage out;
    std::string why;
    EXPECT_FALSE(image::DecodePicture(c.file.data(), c.file.size(), out, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_TRUE(out.rgba.empty());
  }
}

// ---- scaling ----

constexpr float kNear = 1e-5f;

void ExpectPixel(const image::LinearPixel& p, float red, float green, float blue, float alpha) {
  EXPECT_NEAR(p.red, red, kNear);
  EXPECT_NEAR(p.green, green, kNear);
  EXPECT_NEAR(p.blue, blue, kNear);
  EXPECT_NEAR(p.alpha, alpha, kNear);
}

image::RgbaImage Picture(uint32_t width, uint32_t height, auto colourAt) {
  image::RgbaImage picture{width, height, {}};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      std::array<uint8_t, 4> c = colourAt(x, y);
      picture.rgba.insert(picture.rgba.end(), c.begin(), c.end());
    }
  return picture;
}

TEST(PictureScale, AreaAveragingInLinearLight) {
  // Black and white pixels in a checkerboard: each output pixel covers two
  // of each, so it is linear 0.5 (sRGB 188), not sRGB 128.
  auto checker = image::ScaleInto(Picture(64, 64, [](uint32_t x, uint32_t y) {
    uint8_t v = (x + y) % 2 ? 255 : 0;
    return std::array<uint8_t, 4>{v, v, v, 255};
  }));
  for (const auto& p : checker.pixels) ExpectPixel(p, 0.5f, 0.5f, 0.5f, 1);

  // 48 columns into 32: output o covers source [1.5 o, 1.5 o + 1.5). With
  // black at even and white at odd columns: o = 0 takes 1 black and half a
  // white (1/3), o = 1 half a white and 1 black (1/3), o = 2 a white and
  // half a black (2/3), o = 3 half a black and a white (2/3), and so on.
  // 48 x 1 keeps its aspect: 32 x 1 (1 x 32 / 48 rounds to 1) in row 15.
  auto stripes = image::ScaleInto(Picture(48, 1, [](uint32_t x, uint32_t) {
    uint8_t v = x % 2 ? 255 : 0;
    return std::array<uint8_t, 4>{v, v, v, 255};
  }));
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const float v = x % 4 < 2 ? 1.0f / 3 : 2.0f / 3;
      if (y == 15)
        ExpectPixel(stripes.pixels[y * 32 + x], v, v, v, 1);
      else
        EXPECT_EQ(stripes.pixels[y * 32 + x].alpha, 0);
    }
}

TEST(PictureScale, AspectKeptWithTransparentMarginsAndAlphaPremultiplied) {
  // 2 x 1 (red, blue) fits as 32 x 16, rows 8 to 23.
  auto wide = image::ScaleInto(Picture(2, 1, [](uint32_t x, uint32_t) {
    return x == 0 ? std::array<uint8_t, 4>{255, 0, 0, 255} : std::array<uint8_t, 4>{0, 0, 255, 255};
  }));
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const image::LinearPixel& p = wide.pixels[y * 32 + x];
      if (y < 8 || y >= 24)
        EXPECT_EQ(p.alpha, 0);
      else if (x < 16)
        ExpectPixel(p, 1, 0, 0, 1);
      else
        ExpectPixel(p, 0, 0, 1, 1);
    }

  // In each 2 x 2 block one opaque red pixel and three transparent green
  // ones: the green counts for nothing, the block is red at alpha 1/4.
  auto sparse = image::ScaleInto(Picture(64, 64, [](uint32_t x, uint32_t y) {
    return x % 2 == 0 && y % 2 == 0 ? std::array<uint8_t, 4>{255, 0, 0, 255} : std::array<uint8_t, 4>{0, 255, 0, 0};
  }));
  for (const auto& p : sparse.pixels) ExpectPixel(p, 1, 0, 0, 0.25f);

  // 16 x 16 is enlarged: each source pixel becomes 2 x 2.
  auto small = Picture(16, 16, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 16), static_cast<uint8_t>(y * 16), 0, 255};
  });
  auto large = image::ScaleInto(small);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const float red = static_cast<float>(image::SrgbToLinear(static_cast<uint8_t>(x / 2 * 16)));
      const float green = static_cast<float>(image::SrgbToLinear(static_cast<uint8_t>(y / 2 * 16)));
      ExpectPixel(large.pixels[y * 32 + x], red, green, 0, 1);
    }
}

// ---- colour mapping ----

// CIELAB lightness of an sRGB grey: a grey's X / Xn, Y and Z / Zn are all
// its linear value Y (the rows of the sRGB matrix add up to the white
// point), so a* = b* = 0 and L* = 116 cbrt(Y) - 16 (Y above 0.008856).
double GreyLightness(uint8_t v) {
  const double c = v / 255.0;
  const double y = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return y > 0.008856 ? 116 * std::cbrt(y) - 16 : 903.3 * y;
}

image::LinearImage Solid(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  return image::ScaleInto(Picture(32, 32, [&](uint32_t, uint32_t) { return std::array<uint8_t, 4>{red, green, blue, alpha}; }));
}

constexpr image::Dither kEveryMapping[] = {image::Dither::kNone, image::Dither::kOrdered, image::Dither::kDiffuse};

TEST(PictureMap, TableColoursMapToThemselvesAndHalfOpacityDecides) {
  for (image::Dither dither : kEveryMapping) {
    for (uint8_t i = 0; i < 16; ++i) {
      SCOPED_TRACE(testing::Message() << "mapping " << int(dither) << ", colour " << int(i));
      const ColorEntry& c = ColorTable[i];
      EXPECT_EQ(image::MapToTable(Solid(c.red, c.green, c.blue, 255), dither), Bytes(1024, i));
      EXPECT_EQ(image::MapToTable(Solid(c.red, c.green, c.blue, 128), dither), Bytes(1024, i));  // 0.502
      EXPECT_EQ(image::MapToTable(Solid(c.red, c.green, c.blue, 127), dither), Bytes(1024, kTransparentIndex));
      // A 64 x 64 checkerboard of opaque and transparent pixels scales to
      // exactly half opacity everywhere: opaque enough, so no pixel is 15.
      const image::LinearImage half = image::ScaleInto(Picture(64, 64, [&](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 4>{c.red, c.green, c.blue, uint8_t((x + y) % 2 ? 255 : 0)};
      }));
      ASSERT_EQ(half.pixels[0].alpha, 0.5f);
      EXPECT_EQ(image::MapToTable(half, dither), Bytes(1024, i));
    }
  }
}

// A solid 32 x 32 of an sRGB colour given as 0xRRGGBB.
image::LinearImage SolidHex(uint32_t rgb) {
  return Solid(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255);
}

// The colour families a person names, as table indices.
const std::vector<uint8_t> kBlues = {4, 12};               // dark blue, blue
const std::vector<uint8_t> kGreens = {2, 10};              // dark green, green
const std::vector<uint8_t> kBrowns = {1, 3, 9, 11};        // dark red, dark yellow, red, yellow
bool In(const std::vector<uint8_t>& family, uint8_t index) {
  return std::find(family.begin(), family.end(), index) != family.end();
}

TEST(PictureMap, ThemeColoursKeepTheirHueFamily) {
  // Tango's and Adwaita's blues, greens and browns; the blues are nearest
  // to dark grey by any distance alone.
  struct Case {
    uint32_t rgb;
    const std::vector<uint8_t>& family;
  } cases[] = {{0x3465A4, kBlues}, {0x3584E4, kBlues},  {0x204A87, kBlues},  {0x62A0EA, kBlues},
               {0x4E9A06, kGreens}, {0x73D216, kGreens}, {0x8F5902, kBrowns}, {0xC17D11, kBrowns}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.rgb);
    const Bytes indices = image::MapToTable(SolidHex(c.rgb), image::Dither::kNone);
    EXPECT_TRUE(In(c.family, indices[0])) << int(indices[0]);
    EXPECT_EQ(indices, Bytes(1024, indices[0]));
  }
}

TEST(PictureMap, RealIconsKeepTheirBluesGreensAndBrowns) {
  // Of the coloured pixels (C*ab >= 30) of each family's hue range in the
  // real 32 x 32 Tango icons, at least 95 % are stored in that family.
  struct Family {
    double from, to;  // hue range, degrees
    const std::vector<uint8_t>& indices;
  } families[] = {{240, 300, kBlues}, {115, 160, kGreens}, {40, 100, kBrowns}};  // yellow-green between: either
  const char* icons[] = {"tango-32-dialog-error.png",      "tango-32-dialog-warning.png", "tango-32-folder.png",
                         "tango-32-help-browser.png",      "tango-32-internet-web-browser.png",
                         "tango-32-media-floppy.png",      "tango-32-start-here.png",
                         "tango-32-system-file-manager.png", "tango-32-text-editor.png",
                         "tango-32-text-x-generic.png",    "tango-32-user-trash.png",
                         "tango-32-utilities-terminal.png"};
  size_t seen[3] = {0, 0, 0};
  for (const char* icon : icons) {
    SCOPED_TRACE(icon);
    const Bytes file = test_support::ReadFileBytes(std::string(PIXSTOW_SOURCE_DIR) + "/tests/data/pictures/" + icon);
    uint32_t width = 0, height = 0;
    const Bytes rgba = Decoded(file, width, height);
    ASSERT_EQ(width, 32u);
    const image::LinearImage picture = image::ScaleInto(image::RgbaImage{width, height, rgba});
    const Bytes indices = image::MapToTable(picture, image::Dither::kNone);
    size_t count[3] = {0, 0, 0}, kept[3] = {0, 0, 0};
    for (size_t i = 0; i < indices.size(); ++i) {
      const image::LinearPixel& p = picture.pixels[i];
      if (p.alpha < 0.5f) continue;
      const image::Lab lab = image::LinearToCielab(p.red, p.green, p.blue);
      if (std::hypot(lab.a, lab.b) < 30) continue;
      double hue = std::atan2(lab.b, lab.a) * 180 / 3.14159265358979323846;
      if (hue < 0) hue += 360;
      for (size_t f = 0; f < 3; ++f)
        if (hue >= families[f].from && hue < families[f].to) ++count[f], kept[f] += In(families[f].indices, indices[i]);
    }
    for (size_t f = 0; f < 3; ++f) {
      seen[f] += count[f];
      EXPECT_GE(kept[f], count[f] * 95 / 100) << "family " << f << ": " << kept[f] << " of " << count[f];
    }
  }
  for (size_t f = 0; f < 3; ++f) EXPECT_GE(seen[f], 10u) << "family " << f;  // the icons do hold each family
}

TEST(PictureMap, OrderedDitheringFollowsTheBayerMatrix) {
  const uint8_t bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  // sRGB 66 is linear 0.0545, a quarter of dark grey's 0.2158 (share
  // round(16 x 0.2525) = 4 of dark grey, the rest black). The pair's mix is
  // within 0.3 of it; any other pair or single colour lies farther, even
  // with its smaller penalty. So dark grey stands where the matrix is below
  // 4: (0, 0), (2, 0), (2, 2), (0, 2) of every 4 x 4 tile.
  image::LinearImage patch = Solid(66, 66, 66, 255);
  for (uint32_t x = 0; x < 32; ++x) patch.pixels[5 * 32 + x].alpha = 0;  // a transparent row changes nothing else
  Bytes expected(1024);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) expected[y * 32 + x] = y == 5 ? kTransparentIndex : bayer[y % 4][x % 4] < 4 ? 8 : 0;
  EXPECT_EQ(image::MapToTable(patch, image::Dither::kOrdered), expected);
  EXPECT_EQ(image::MapToTable(patch, image::Dither::kOrdered), expected);  // the same every time
}

TEST(PictureMap, DiffusionPassesOnFourFifthsOfTheError) {
  // A 4 x 2 patch of sRGB 112 (linear 0.1620, L* 47.3) between black and
  // dark grey (linear 0.2158, L* 53.6); only greys are near. Worked by hand
  // with the error's 0.8 passed on to the opaque of right 7, below-behind 3,
  // below 5, below-ahead 1 (renormalised), the second row right to left:
  // row 0 each pixel is nearest to dark grey (its error of -0.043 and less
  // keeps the next above the middle); row 1 gathers enough to fall to black
  // at x = 2 only. Passing on all the error gives 0 8 0 8 in row 1.
  image::LinearImage patch{4, 2, std::vector<image::LinearPixel>(8)};
  const float v = static_cast<float>(image::SrgbToLinear(112));
  for (image::LinearPixel& p : patch.pixels) p = {v, v, v, 1};
  EXPECT_EQ(image::MapToTable(patch, image::Dither::kDiffuse), (Bytes{8, 8, 8, 8, 8, 8, 0, 8}));
}

TEST(PictureMap, GreysGoToTheNearestGreyInLightness) {
  // Distances to the table's greys (black 0, 0x80 = 53.59, 0xC0 = 77.70,
  // white 100) are |dL*|; the chromatic entries lie farther, their chroma
  // alone exceeding these distances.
  struct Case {
    uint8_t grey;
    uint8_t index;
  } cases[] = {{40, 0}, {60, 0}, {100, 8}, {160, 7}, {230, 15}};
  const uint8_t greys[4] = {0, 8, 7, 15};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.grey));
    double best = 1e9;
    uint8_t bestIndex = 0;
    for (uint8_t g : greys) {
      const double d = std::abs(GreyLightness(c.grey) - GreyLightness(ColorTable[g].red));
      if (d < best) best = d, bestIndex = g;
    }
    ASSERT_EQ(bestIndex, c.index);  // the hand computation agrees with the table above
    const double y = image::SrgbToLinear(c.grey);
    EXPECT_EQ(image::NearestIndex(y, y, y), c.index);
  }
  // sRGB 100: L* 42.37; black 42.37 away, 0x80 11.22.
  EXPECT_NEAR(GreyLightness(100), 42.37, 0.01);
  EXPECT_NEAR(GreyLightness(128), 53.59, 0.01);
}

TEST(PictureMap, DitheringKeepsAGradientsMeanColour) {
  // A horizontal grey gradient from black to white, in linear light.
  image::LinearImage gradient{32, 32, {}};
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const float v = (x + 0.5f) / 32;
      gradient.pixels.push_back({v, v * 0.8f, v * 0.3f, 1});
    }
  auto meanError = [&](const Bytes& indices) {
    double sum[3] = {0, 0, 0}, want[3] = {0, 0, 0};
    for (size_t i = 0; i < indices.size(); ++i) {
      const ColorEntry& c = ColorTable[indices[i]];
      sum[0] += image::SrgbToLinear(c.red), sum[1] += image::SrgbToLinear(c.green);
      sum[2] += image::SrgbToLinear(c.blue);
      want[0] += gradient.pixels[i].red, want[1] += gradient.pixels[i].green, want[2] += gradient.pixels[i].blue;
    }
    return std::abs(sum[0] - want[0]) + std::abs(sum[1] - want[1]) + std::abs(sum[2] - want[2]);
  };
  const double plain = meanError(image::MapToTable(gradient, image::Dither::kNone));
  const double dithered = meanError(image::MapToTable(gradient, image::Dither::kDiffuse));
  EXPECT_LT(dithered, plain / 4) << plain << " " << dithered;

  // Transparent pixels stay 15 and take no error: a transparent left half
  // does not change the opaque right half's result.
  image::LinearImage half = gradient;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 16; ++x) half.pixels[y * 32 + x].alpha = 0;
  const Bytes halfIndices = image::MapToTable(half, image::Dither::kDiffuse);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(halfIndices[y * 32 + x], kTransparentIndex);
}

TEST(PictureMap, Ciede2000MatchesPublishedPairs) {
  // From Sharma, Wu and Dalal's test data for CIEDE2000.
  struct Case {
    image::Lab x, y;
    double difference;
  } cases[] = {
      {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
      {{50, 0, 0}, {50, -1, 2}, 2.3669},
      {{50, 2.5, 0}, {73, 25, -18}, 27.1492},
      {{50, 2.5, 0}, {50, 3.1736, 0.5854}, 1.0000},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
      {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(image::Ciede2000(c.x, c.y), c.difference, 1e-4);
    EXPECT_NEAR(image::Ciede2000(c.y, c.x), c.difference, 1e-4);
  }
}

}  // namespace
