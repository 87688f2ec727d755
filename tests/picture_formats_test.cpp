// Pictures in the formats themes and the web ship: SVG and SVGZ, WebP, JPEG,
// ICNS and XPM; animations (first frame); kinds recognised but not read; and
// import from standard input.
//
// Real fixtures (tests/data/pictures/, made from the Tango and Adwaita PNG
// there) are compared with the PNG they were made from. ICNS, XPM and SVG
// files are built here from their formats, with the pixels they must give.
// The SVGs refer to a red picture and a red stylesheet on disk and to a
// listening socket: the rendering must show none of them, and no connection
// may arrive.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/picture.hpp"
#include "image/picture_convert.hpp"
#include "image/picture_formats.hpp"
#include "tests/support/byte_order.hpp"
#include "tests/support/picture_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::AppendBe32;
using test_support::TempDir;

// Built from the source-tree macro, so the fixtures are found whatever directory the test runs in;
// the trailing slash lets a bare file name be appended.
const std::string kPictures = std::string(PIXSTOW_SOURCE_DIR) + "/tests/data/pictures/";

Bytes Fixture(const std::string& name) { return test_support::ReadFileBytes(kPictures + name); }
// Copies the characters as bytes with no terminating zero. A string literal turned into
// std::string ends at its first zero byte, so literals below that embed zeros give only the bytes
// before them.
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Passes the buffer as a pointer and a length, the form every decoder entry point here takes.
bool Decode(const Bytes& file, image::RgbaImage& out, std::string& why) {
  return image::DecodePicture(file.data(), file.size(), out, why);
}

// On failure this records a nonfatal error with the decoder's reason but still returns whatever
// was left in the output, so callers go on; their size assertions then stop the case.
image::RgbaImage Decoded(const Bytes& file) {
  image::RgbaImage out;
  std::string why;
  EXPECT_TRUE(Decode(file, out, why)) << why;
  return out;
}

// A refusal must both return false and leave the pixels empty. The reason is returned so each
// caller can look for its own phrase in it.
std::string Refusal(const Bytes& file) {
  image::RgbaImage out;
  std::string why;
  EXPECT_FALSE(Decode(file, out, why));
  EXPECT_TRUE(out.rgba.empty());
  return why;
}

// Whether this build reads the kind: one made without its library refuses
// it and says so.
bool Built(const Bytes& sample) {
  // The decoder's result is ignored; only the reason text counts. So a sample that decodes, or is
  // refused for any other reason, counts as built.
  image::RgbaImage out;
  std::string why;
  image::DecodePicture(sample.data(), sample.size(), out, why);
  return why.find("not supported by this build") == std::string::npos;
}
// The smallest document that names the SVG namespace, used only to probe for SVG support.
const Bytes kSvgSample = Of("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>");
// GTEST_SKIP returns from the function it is written in, so this must stand directly in a TEST
// body. The # turns the argument expression into the skip message.
#define REQUIRE_BUILT(sample) \
  if (!Built(sample)) GTEST_SKIP() << "this build does not read " #sample

// ---- the real fixtures ----

struct FixtureCase {
  const char* file;
  const char* format;  // its kind, as the table of formats names it
  // The decoded size each case must give, checked before any pixel comparison.
  uint32_t width, height;
  // Checked twice: against IsAnimation on the raw bytes, and against the flag that the full
  // conversion reports.
  bool animation;
  const char* source;  // the PNG it was made from: its pixels are compared
  // For example, 12 allows a total difference of up to 12 per counted channel. Fully transparent
  // source pixels instead allow an alpha of up to twice this.
  int tolerance;       // mean absolute difference over opaque pixels' channels
};

TEST(PictureFormatsTest, RealFilesDecodeToThePicturesTheyWereMadeFrom) {
  // One probe each for JPEG, WebP and GIF: if any of them is missing, the whole table is skipped
  // rather than failing on the first unsupported case.
  REQUIRE_BUILT(Fixture("jpeg-folder.jpg"));
  REQUIRE_BUILT(Fixture("webp-lossy-trash.webp"));
  REQUIRE_BUILT(Fixture("gif-animated.gif"));
  const FixtureCase cases[] = {
      // Lossless with -exact: every byte as in the PNG.
      {"webp-lossless-folder.webp", "WebP", 48, 48, false, "adwaita-48-folder.png", 0},
      {"webp-lossy-trash.webp", "WebP", 32, 32, false, "tango-32-user-trash.png", 12},
      // The first frame is the folder, stored losslessly.
      {"webp-animated.webp", "WebP", 32, 32, true, "tango-32-folder.png", 0},
      {"jpeg-folder.jpg", "JPEG", 32, 32, false, "png-rgb-folder.png", 6},
      {"jpeg-progressive-help.jpg", "JPEG", 32, 32, false, nullptr, 0},
      {"gif-animated.gif", "GIF", 32, 32, true, nullptr, 0},
      {"xpm-floppy.xpm", "XPM", 32, 32, false, nullptr, 0},
      {"tango-32-folder.png", "PNG", 32, 32, false, nullptr, 0},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = Fixture(c.file);
    // The kind is detected from the content alone; the file name plays no part.
    EXPECT_STREQ(image::FormatName(image::DetectFormat(file.data(), file.size())), c.format);
    EXPECT_EQ(image::IsAnimation(file.data(), file.size()), c.animation);
    const image::RgbaImage picture = Decoded(file);
    ASSERT_EQ(picture.width, c.width);
    ASSERT_EQ(picture.height, c.height);
    image::ConvertedPicture converted;
    std::string why;
    // The whole conversion must succeed as well as the plain decode, and it must report the same
    // animation flag as IsAnimation.
    ASSERT_TRUE(image::ConvertPicture(file.data(), file.size(), image::Dither::kNone, false, converted, why)) << why;
    EXPECT_EQ(converted.animation, c.animation);
    // Cases with no source PNG check only their kind, size, animation flag and that they convert.
    if (c.source == nullptr) continue;
    const image::RgbaImage source = Decoded(Fixture(c.source));
    // Equal sizes follow from the equal dimensions, so the index arithmetic below stays inside
    // both buffers.
    ASSERT_EQ(source.rgba.size(), picture.rgba.size());
    uint64_t difference = 0, channels = 0;
    for (size_t i = 0; i < source.rgba.size(); i += 4) {
      // Under a fully transparent source pixel the colour means nothing, so only a little stray
      // alpha is allowed: 24 for the lossy WebP, 0 for the lossless files. Every pixel with any
      // alpha is counted, all four channels included.
      if (source.rgba[i + 3] == 0) {
        EXPECT_LE(picture.rgba[i + 3], c.tolerance * 2) << "pixel " << i / 4;
        continue;
      }
      // int{} widens each byte so the subtraction can go below zero before abs.
      for (size_t k = 0; k < 4; ++k, ++channels)
        difference += static_cast<uint64_t>(std::abs(int{source.rgba[i + k]} - int{picture.rgba[i + k]}));
    }
    // Comparing the total against tolerance times channels avoids a division. For example, 100
    // counted pixels give 400 channels; at tolerance 6 the total may reach 2400.
    EXPECT_LE(difference, uint64_t(c.tolerance) * channels) << "mean difference " << double(difference) / channels;
  }
}

TEST(PictureFormatsTest, RealSvgIconsRenderAt32WithTheirOwnColour) {
  REQUIRE_BUILT(kSvgSample);
  // Adwaita's symbolic icons: 16 x 16 documents of one colour, #2e3436.
  for (const char* name : {"svg-adwaita-folder-symbolic.svg", "svg-adwaita-user-trash-symbolic.svg",
                           "svg-adwaita-user-home-symbolic.svg", "svg-adwaita-dialog-warning-symbolic.svg",
                           "svgz-adwaita-text-x-generic-symbolic.svgz"}) {
    SCOPED_TRACE(name);
    // The 16 x 16 documents must come out at 32 x 32, so they are drawn enlarged, not at their own
    // size.
    const image::RgbaImage picture = Decoded(Fixture(name));
    ASSERT_EQ(picture.width, 32u);
    ASSERT_EQ(picture.height, 32u);
    size_t opaque = 0;
    for (size_t i = 0; i < picture.rgba.size(); i += 4) {
      // Only fully opaque pixels are checked, because antialiased edges have partial alpha and may
      // mix the colour.
      if (picture.rgba[i + 3] != 255) continue;
      ++opaque;
      EXPECT_EQ(Bytes(picture.rgba.begin() + i, picture.rgba.begin() + i + 3), (Bytes{0x2e, 0x34, 0x36}));
    }
    // At least 100 opaque pixels are required, so a blank or nearly empty render cannot pass.
    EXPECT_GT(opaque, 100u);
  }
}

TEST(PictureFormatsTest, ApngIsReadAsItsFirstFrameAndSaysSo) {
  // An acTL chunk (frames, plays) before IDAT makes a PNG an animation.
  Bytes png = test_support::RgbaPng(1, 1, {10, 20, 30, 255});
  // One frame must not count as an animation; two must. Both must still decode to the same single
  // pixel.
  for (uint32_t frames : {1u, 2u}) {
    // An acTL body holds the frame count and the play count, each big-endian. The type comes first
    // here because the CRC covers the type and the data together.
    const uint8_t body[12] = {'a', 'c', 'T', 'L', 0, 0, 0, static_cast<uint8_t>(frames), 0, 0, 0, 0};
    const uint32_t crc = test_support::Crc32(body, sizeof body);
    // 8 signature bytes plus the IHDR chunk (4 length + 4 type + 13 data + 4 CRC) make 33.
    Bytes apng(png.begin(), png.begin() + 33);  // signature and IHDR
    // The chunk's data length, 8, written big-endian.
    for (uint8_t b : {0, 0, 0, 8}) apng.push_back(b);
    apng.insert(apng.end(), body, body + sizeof body);
    for (int shift = 24; shift >= 0; shift -= 8) apng.push_back(static_cast<uint8_t>(crc >> shift));
    // The rest of the original file follows, so acTL sits between IHDR and the first IDAT.
    apng.insert(apng.end(), png.begin() + 33, png.end());
    EXPECT_EQ(image::IsAnimation(apng.data(), apng.size()), frames > 1);
    EXPECT_EQ(Decoded(apng).rgba, (Bytes{10, 20, 30, 255}));
  }
}

// ---- XPM, built here ----

TEST(PictureFormatsTest, XpmColoursAndCodes) {
  // Two characters a pixel; every way of writing a colour; comments between
  // the strings.
  const std::string xpm =
      "/* XPM */\nstatic char *x[] = {\n/* values */\n\"3 2 6 2\",\n"
      "\"aa c #123\",\n\"ab c #1A2B3C\",\n\"ba c #FFFF00008000 m black\",\n"
      "\"bb s bg c None\",\n\"cc m white c gray50\",\n\"dd c light grey\",\n"
      "/* pixels */\n\"aaabba\",\n\"bbccdd\"};\n";
  // Values "3 2 6 2": 3 wide, 2 high, 6 colours, 2 characters a pixel. As the expected bytes show,
  // #123 doubles each digit to 0x11 0x22 0x33, #FFFF00008000 keeps each group's top byte (FF 00
  // 80), None is all zero, the c key wins over m (gray50 gives 128), and a two-word name resolves
  // (211).
  const image::RgbaImage picture = Decoded(Of(xpm));
  ASSERT_EQ(picture.width, 3u);
  ASSERT_EQ(picture.height, 2u);
  EXPECT_EQ(picture.rgba, (Bytes{0x11, 0x22, 0x33, 255, 0x1A, 0x2B, 0x3C, 255, 0xFF, 0x00, 0x80, 255,  //
                                 0, 0, 0, 0, 128, 128, 128, 255, 211, 211, 211, 255}));
}

TEST(PictureFormatsTest, XpmWithABadNumberOrStringIsRefusedWithTheReason) {
  // Wraps a values line and the strings after it in the XPM header and array braces, so each case
  // varies only what it tests.
  auto xpm = [](const std::string& values, const std::string& rest) {
    return Of("/* XPM */\nstatic char *x[] = {\n\"" + values + "\",\n" + rest + "};\n");
  };
  // The last cases pass the per-side limit but claim more pixels (16000 x 16000) than the file has
  // characters, or give a colour count that fits 32 bits but is refused.
  const struct {
    const char* what;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"short row", xpm("2 2 1 1", "\"a c #000\",\"aa\",\"a\""), "row 2 is not 2 pixels"},
      {"missing row", xpm("2 2 1 1", "\"a c #000\",\"aa\""), "the file ends too soon"},
      {"unknown code", xpm("2 1 1 1", "\"a c #000\",\"ab\""), "a pixel in row 1 has no colour"},
      {"unknown colour", xpm("1 1 1 1", "\"a c chartreuse4\",\"a\""), "the colour \"chartreuse4\" is not known"},
      {"bad hex", xpm("1 1 1 1", "\"a c #12G\",\"a\""), "the colour \"#12G\" is not known"},
      {"five characters a pixel", xpm("1 1 1 5", "\"aaaaa c #000\",\"aaaaa\""), "5 characters a pixel"},
      {"no colours", xpm("1 1 0 1", "\"a\""), "0 colours"},
      {"too many colours", xpm("1 1 4000000000 1", "\"a c #000\",\"a\""), "4000000000 colours"},
      {"not numbers", xpm("1 x 1 1", "\"a c #000\",\"a\""), "its values line is not four numbers"},
      {"side over the limit", xpm("20000 1 1 1", "\"a c #000\",\"a\""), "over 16,384 on a side"},
      {"more pixels than characters", xpm("16000 16000 1 1", "\"a c #000\",\"a\""), "more than its"},
      {"unclosed string", Of("/* XPM */\n\"1 1 1 1\",\"a c #000\",\"a"), "the file ends too soon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = Refusal(c.file);
    // Only a substring is matched, so the full message can carry more context around it.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// ---- ICNS, built here ----

Bytes Icns(const std::vector<std::pair<std::string, Bytes>>& elements) {
  Bytes body;
  for (const auto& [type, data] : elements) {
    body.insert(body.end(), type.begin(), type.end());
    AppendBe32(body, static_cast<uint32_t>(data.size() + 8));
    body.insert(body.end(), data.begin(), data.end());
  }
  Bytes file = Of("icns");
  AppendBe32(file, static_cast<uint32_t>(body.size() + 8));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A 16 x 16 ARGB element: alpha 255 everywhere, red 1 to 16 along each row,
// green 7, blue 0 to 255 over the pixels, each plane compressed differently.
Bytes Argb16(Bytes& rgba) {
  // Four planes of 256 bytes follow in the order A, R, G, B. In the encoding used, a control byte
  // n below 128 means n + 1 literal bytes, and n of 128 or more repeats the next byte n - 125
  // times: 253 gives 128, 255 gives 130, 251 gives 126.
  Bytes data = Of("ARGB");
  // Alpha: two runs of 128 (byte 253 repeats 128 times).
  data.insert(data.end(), {253, 255, 253, 255});
  // Red: 16 rows of 16 literal bytes (15 is followed by 16 bytes).
  for (int y = 0; y < 16; ++y) {
    data.push_back(15);
    for (int x = 0; x < 16; ++x) data.push_back(static_cast<uint8_t>(x + 1));
  }
  // Green: runs of 130, 126 (the longest and one shorter).
  data.insert(data.end(), {255, 7, 251, 7});
  // Blue: 0 to 255 as literals of 128.
  for (int half = 0; half < 2; ++half) {
    data.push_back(127);
    for (int i = 0; i < 128; ++i) data.push_back(static_cast<uint8_t>(half * 128 + i));
  }
  // The out-parameter is refilled with the RGBA that the planes must decode to, so the caller can
  // compare the result byte for byte.
  rgba.clear();
  // Pixel i: red i % 16 + 1 matches the 16 literals repeated on each row; blue is i, matching the
  // two literal runs of 128.
  for (int i = 0; i < 256; ++i) rgba.insert(rgba.end(), {static_cast<uint8_t>(i % 16 + 1), 7, static_cast<uint8_t>(i), 255});
  return data;
}

TEST(PictureFormatsTest, IcnsImageIsChosenAsForIconsAndDecoded) {
  Bytes argbPixels;
  const Bytes argb = Argb16(argbPixels);
  // A 32 x 32 PNG in an icp5 element: the smallest not below 32 x 32.
  Bytes rgba32;
  for (int i = 0; i < 32 * 32; ++i) rgba32.insert(rgba32.end(), {200, 100, 50, 255});
  const Bytes png32 = test_support::RgbaPng(32, 32, rgba32);
  Bytes rgba64(64 * 64 * 4, 9);
  const Bytes png64 = test_support::RgbaPng(64, 64, rgba64);
  // A 12-byte JPEG 2000 signature box: enough to be recognised, never decoded.
  const Bytes jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

  // The TOC is skipped. Of 16, 64 and 32 pixels, the 32 is chosen though it is listed last, so the
  // order of elements does not decide.
  image::RgbaImage chosen = Decoded(Icns({{"TOC ", Bytes(8, 0)}, {"ic04", argb}, {"icp6", png64}, {"icp5", png32}}));
  EXPECT_EQ(chosen.width, 32u);
  EXPECT_EQ(chosen.rgba, rgba32);
  // The JPEG 2000 and older RGB elements are not read, so the 16 x 16 ARGB image is taken even
  // though it is below 32.
  chosen = Decoded(Icns({{"ic04", argb}, {"ic08", jp2}, {"is32", Bytes(10, 0)}}));
  EXPECT_EQ(chosen.width, 16u);
  EXPECT_EQ(chosen.rgba, argbPixels);

  // In the "run past" case, an extra run of 130 is inserted before the last 129 bytes (the second
  // blue literal block); Icns still measures the element, so only the planes overflow. Bytes 15
  // and 7 are the low bytes of the first element's length and of the file's total length.
  const struct {
    const char* what;
    Bytes file;
    const char* reason;
  } refusals[] = {
      {"JPEG 2000 only", Icns({{"ic08", jp2}}), "all JPEG 2000"},
      {"old kinds only", Icns({{"is32", Bytes(10, 0)}, {"s8mk", Bytes(256, 0)}}), "the older RGB and mask kinds"},
      {"nothing", Icns({{"TOC ", Bytes(8, 0)}}), "no image in it"},
      {"ARGB cut short", Icns({{"ic04", Bytes(argb.begin(), argb.end() - 10)}}), "ends too soon"},
      {"ARGB run past the planes", Icns({{"ic04", [&] { Bytes b = argb; b.insert(b.end() - 129, {255, 0}); return b; }()}}),
       "goes past its end"},
      {"element past the end", [&] { Bytes b = Icns({{"ic04", argb}}); b[15] += 1; return b; }(),
       "goes past the end of the file"},
      {"total length past the end", [&] { Bytes b = Icns({{"ic04", argb}}); b[7] += 1; return b; }(), "ends too soon"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    const std::string why = Refusal(c.file);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// ---- SVG ----

constexpr uint8_t kBlue[4] = {0x34, 0x65, 0xA4, 255};

// An ASSERT inside a void helper returns from the helper only, so this stops at the first wrong
// pixel instead of reporting hundreds.
void ExpectAll(const image::RgbaImage& picture, const uint8_t (&rgba)[4]) {
  for (size_t i = 0; i < picture.rgba.size(); i += 4)
    ASSERT_EQ(Bytes(picture.rgba.begin() + i, picture.rgba.begin() + i + 4), Bytes(rgba, rgba + 4)) << "pixel " << i / 4;
}

// The picture comes out at the largest size that fits 32 x 32 keeping the aspect (64 x 32 gives 32
// x 16, a 10 x 20 view box gives 16 x 32), with no margins added, whatever the document's own
// size.
TEST(PictureFormatsTest, SvgIsRenderedStraightAtTheFittedSize) {
  REQUIRE_BUILT(kSvgSample);
  const struct {
    const char* what;
    std::string size;
    uint32_t width, height;
  } cases[] = {
      {"wide", "width=\"64\" height=\"32\"", 32, 16},
      {"tall, view box only", "viewBox=\"0 0 10 20\"", 16, 32},
      {"small", "width=\"16\" height=\"16\"", 32, 32},
      // A canvas far over the limits is still rendered at 32 x 32.
      {"huge canvas", "width=\"1000000000\" height=\"1000000000\"", 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rectangle fills 100 % of the canvas, so every pixel, edges included, must be exactly
    // blue.
    const Bytes svg = Of("<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" " + c.size +
                         "><rect width=\"100%\" height=\"100%\" fill=\"#3465A4\"/></svg>");
    // A leading XML declaration must not keep the content from being detected as SVG.
    EXPECT_STREQ(image::FormatName(image::DetectFormat(svg.data(), svg.size())), "SVG");
    const image::RgbaImage picture = Decoded(svg);
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    ExpectAll(picture, kBlue);
  }
}

TEST(PictureFormatsTest, SvgzIsTheSameSvgGzipped) {
  REQUIRE_BUILT(kSvgSample);
  TempDir dir;
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
                          "<circle cx=\"4\" cy=\"4\" r=\"3\" fill=\"#3465A4\"/></svg>";
  test_support::WriteFileText(dir.File("a.svg"), svg);
  // -k keeps the plain file and -n leaves the name and time out of the gzip header; std::system
  // returns 0 when the command succeeds.
  ASSERT_EQ(std::system(("gzip -k -n '" + dir.File("a.svg") + "'").c_str()), 0);
  const Bytes svgz = test_support::ReadFileBytes(dir.File("a.svg.gz"));
  EXPECT_STREQ(image::FormatName(image::DetectFormat(svgz.data(), svgz.size())), "SVG");
  // The compressed document must give exactly the pixels of the plain one.
  EXPECT_EQ(Decoded(svgz).rgba, Decoded(Of(svg)).rgba);
  // Cut short, or gzip of something else.
  EXPECT_NE(Refusal(Bytes(svgz.begin(), svgz.end() - 12)).find("damaged or ends too soon"), std::string::npos);
  // A valid gzip whose content is plain text must be refused as not an SVG, which is a different
  // reason from damaged data.
  test_support::WriteFileText(dir.File("b.txt"), "hello");
  ASSERT_EQ(std::system(("gzip -n '" + dir.File("b.txt") + "'").c_str()), 0);
  EXPECT_NE(Refusal(test_support::ReadFileBytes(dir.File("b.txt.gz"))).find("not an SVG"), std::string::npos);
}

TEST(PictureFormatsTest, SvgReadsNothingOutsideTheFile) {
  REQUIRE_BUILT(kSvgSample);
  TempDir dir;
  // What the references point at: all red, were any of them read.
  Bytes red;
  // An opaque red 32 x 32 picture; a reference to it that was read would paint over the blue.
  for (int i = 0; i < 32 * 32; ++i) red.insert(red.end(), {255, 0, 0, 255});
  test_support::WriteFileBytes(dir.File("red.png"), test_support::RgbaPng(32, 32, red));
  test_support::WriteFileText(dir.File("red.css"), "rect { fill: #ff0000 !important; }\n");
  test_support::WriteFileText(dir.File("red.svg"),
                              "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect id=\"r\" width=\"32\" height=\"32\" "
                              "fill=\"red\"/></svg>");
  // A server that must see no connection.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  // Zero-initialised, so port 0 asks the kernel for a free port, which getsockname reads back
  // below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket is non-blocking, so accept further down returns at once instead of waiting when
  // nothing is queued.
  ASSERT_EQ(::listen(server, 8), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string http = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // An absolute file URL of the temporary directory, so the references reach the red files by full
  // path.
  const std::string file = "file://" + dir.path() + "/";

  // The blue rectangle is drawn first and every reference after it would cover it: CSS imports
  // (the stylesheet uses !important to beat the fill attribute), images by absolute, relative and
  // http paths, use and XInclude.
  const std::string svg =
      "<?xml version=\"1.0\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"32\" height=\"32\">\n"
      "<style>@import url(\"" + file + "red.css\"); @import url(\"" + http + "a.css\");</style>\n"
      "<rect width=\"32\" height=\"32\" fill=\"#3465A4\"/>\n"
      "<image href=\"" + file + "red.png\" width=\"32\" height=\"32\"/>\n"
      "<image xlink:href=\"red.png\" width=\"32\" height=\"32\"/>\n"
      "<image href=\"" + http + "b.png\" width=\"32\" height=\"32\"/>\n"
      "<image href=\"file:///etc/passwd\" width=\"32\" height=\"32\"/>\n"
      "<use href=\"" + file + "red.svg#r\"/>\n"
      "<xi:include href=\"" + file + "red.svg\"/>\n"
      "</svg>\n";
  ExpectAll(Decoded(Of(svg)), kBlue);
  // On loopback the kernel completes a handshake into the backlog by itself, so any fetch made
  // during decoding would be waiting here.
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the SVG's http: reference was fetched";
  ::close(server);

  // Entities: an external one, and one built of others, are refused.
  const std::string entities[] = {
      "<!DOCTYPE svg [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>",
      "<!DOCTYPE svg [<!ENTITY e PUBLIC \"-//x\" \"" + http + "e\">]>",
      "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>",
  };
  // External entities, by SYSTEM or PUBLIC identifier, and an entity made of other entities must
  // each be refused.
  for (const std::string& doctype : entities) {
    SCOPED_TRACE(doctype);
    const std::string why = Refusal(Of("<?xml version=\"1.0\"?>\n" + doctype +
                                       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
                                       "<text>&e;</text></svg>"));
    // "entit" matches both "entity" and "entities" in the reason.
    EXPECT_NE(why.find("entit"), std::string::npos) << why;
  }
  // An internal entity of plain text, as drawing programs write, is fine.
  ExpectAll(Decoded(Of("<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY ns \"http://www.w3.org/2000/svg\">]>"
                       "<svg xmlns=\"&ns;\" width=\"4\" height=\"4\"><rect width=\"4\" height=\"4\" "
                       "fill=\"#3465A4\"/></svg>")),
            kBlue);
}

TEST(PictureFormatsTest, SvgNestedTooDeepOrTooLargeIsRefused) {
  REQUIRE_BUILT(kSvgSample);
  // Builds a document whose single rectangle sits inside the given depth of groups, so only the
  // nesting varies.
  auto nested = [](int depth) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">";
    for (int i = 0; i < depth; ++i) svg += "<g>";
    svg += "<rect width=\"4\" height=\"4\" fill=\"#3465A4\"/>";
    for (int i = 0; i < depth; ++i) svg += "</g>";
    return Of(svg + "</svg>");
  };
  // 200 levels is under the limit of 256 and must render normally.
  ExpectAll(Decoded(nested(200)), kBlue);
  EXPECT_NE(Refusal(nested(100000)).find("nest more than 256 deep"), std::string::npos);
  std::string many = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">";
  // 200001 empty groups, one more than the limit the reason names, with no nesting at all.
  for (int i = 0; i < 200001; ++i) many += "<g/>";
  EXPECT_NE(Refusal(Of(many + "</svg>")).find("more than 200000 elements"), std::string::npos);
  // An internal entity of 1 KiB used 33,000 times: over 32 MiB once put in place.
  std::string wide = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY k \"" + std::string(1024, 'k') +
                     "\">]><svg xmlns=\"http://www.w3.org/2000/svg\"><text>";
  // 1024 bytes times 33000 uses is 33,792,000 bytes, more than 32 MiB (33,554,432).
  for (int i = 0; i < 33000; ++i) wide += "&k;";
  EXPECT_NE(Refusal(Of(wide + "</text></svg>")).find("entities expand to over 32 MiB"), std::string::npos);
  // A tag that never closes is malformed XML, refused with the general SVG reason.
  EXPECT_NE(Refusal(Of("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect")).find("not a readable SVG"),
            std::string::npos);
}

// ---- kinds that are known but not read ----

TEST(PictureFormatsTest, KnownKindsThatAreNotReadAreNamed) {
  // Each entry is only the leading bytes of its format, enough to be recognised. The two ftyp
  // boxes differ in their brands: heic as the major brand, or mif1 with avif among the compatible
  // ones.
  const struct {
    Bytes start;
    const char* message;
  } cases[] = {
      {{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 20}, "a JPEG 2000 picture"},
      {{0xFF, 0x4F, 0xFF, 0x51, 0, 0x2F}, "a JPEG 2000 picture"},
      {{0xFF, 0x0A, 0xFA, 0x7F}, "a JPEG XL picture"},
      {{'I', 'I', 42, 0, 8, 0, 0, 0}, "a TIFF picture"},
      {{'M', 'M', 0, 42, 0, 0, 0, 8}, "a TIFF picture"},
      {{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'},
       "a HEIF picture"},
      {{0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'a', 'v', 'i', 'f'},
       "an AVIF picture"},
      {Of("8BPS\0\1"), "a Photoshop picture"},
      {Of("gimp xcf v011"), "a GIMP picture"},
      {Of("qoif\0\0\0\1"), "a QOI picture"},
      {Of("P6\n2 2\n255\n"), "a Netpbm picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The whole message is compared: the kind's name followed by one fixed ending.
    EXPECT_EQ(Refusal(c.start), std::string(c.message) + ": not read by this tool");
  }
  // Unrecognised content gets one message that lists the kinds that are read.
  EXPECT_EQ(Refusal(Of("plain text\n")),
            "not a picture this tool reads (icon, PNG, BMP, GIF, SVG, WebP, JPEG, ICNS or XPM)");
  // An ISO file of another kind (a video) is not called a picture.
  EXPECT_EQ(Refusal({0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0}).find("not a picture"), 0u);
}

TEST(PictureFormatsTest, DamagedJpegAndWebpAreRefused) {
  const Bytes jpeg = Fixture("jpeg-folder.jpg");
  REQUIRE_BUILT(jpeg);
  REQUIRE_BUILT(Fixture("webp-lossy-trash.webp"));
  // Half of the file leaves a valid start, so the decoder itself must notice the missing data.
  EXPECT_NE(Refusal(Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)).find("not a readable JPEG"),
            std::string::npos);
  const Bytes webp = Fixture("webp-lossy-trash.webp");
  EXPECT_NE(Refusal(Bytes(webp.begin(), webp.begin() + webp.size() / 2)).find("not a readable WebP"),
            std::string::npos);
  // A JPEG header claiming 65,500 x 65,500 pixels: refused before decoding.
  Bytes claims = jpeg;
  // Finds the first baseline frame header (FF C0). After the marker come a 2-byte length, a 1-byte
  // precision, and then the 2-byte height and width. The bound keeps i + 8 inside the file.
  for (size_t i = 0; i + 8 < claims.size(); ++i)
    if (claims[i] == 0xFF && claims[i + 1] == 0xC0) {
      // Height and width both become 0xFFDC, that is 65,500.
      claims[i + 5] = claims[i + 7] = 0xFF;
      claims[i + 6] = claims[i + 8] = 0xDC;
      break;
    }
  // The claimed size must be refused before any decoding is attempted.
  EXPECT_NE(Refusal(claims).find("over 16,384 on a side"), std::string::npos);
}

// ---- import from standard input ----

#ifdef STOWTOOL_BINARY
test_support::ProgramResult Shell(const TempDir& dir, const std::string& line) {
  // With sh -c, the first argument after the command string becomes $0, so the command lines below
  // invoke the tool as "$0", running in the temporary directory.
  return test_support::RunProgram("/bin/sh", {"-c", line, STOWTOOL_BINARY}, dir.path());
}

TEST(PictureFormatsTest, ImportReadsOnePictureFromStandardInput) {
  REQUIRE_BUILT(Fixture("webp-animated.webp"));
  TempDir dir;
  const std::string webp = kPictures + "webp-animated.webp";
  test_support::ProgramResult piped =
      Shell(dir, "cat '" + webp + "' | \"$0\" import --report --name folder a.dat -");
  // The piped import must succeed; on failure its error output is shown.
  ASSERT_EQ(piped.exitStatus, 0) << piped.standardError;
  // The report names standard input as the source; only the prefix is checked because the colour
  // error value follows.
  EXPECT_EQ(piped.standardOutput.find("standard input: FOLDER: 32 x 32 WebP, the first frame of an animation, mean colour error "),
            0u)
      << piped.standardOutput;
  // The same file imported by path must store the same result as the piped import.
  ASSERT_EQ(Shell(dir, "exec \"$0\" import --name folder b.dat '" + webp + "'").exitStatus, 0);
  const test_support::ProgramResult a = Shell(dir, "exec \"$0\" cat a.dat~UI_ICON~FOLDER");
  const test_support::ProgramResult b = Shell(dir, "exec \"$0\" cat b.dat~UI_ICON~FOLDER");
  // 1024 bytes, one for each pixel of 32 x 32, after 4 more.
  EXPECT_EQ(a.standardOutput.size(), 4u + 1024u);
  EXPECT_EQ(a.standardOutput, b.standardOutput);

  // Without --name, and from a terminal: refused.
  EXPECT_EQ(Shell(dir, "exec \"$0\" import c.dat - < '" + webp + "'").exitStatus, 2);
  // A pseudo-terminal master; grantpt and unlockpt must succeed before its slave, named by
  // ptsname, can be opened as the tool's input. O_NOCTTY keeps it from becoming this process's
  // controlling terminal.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const test_support::ProgramResult typed =
      Shell(dir, std::string("exec \"$0\" import --name x c.dat - < ") + ::ptsname(terminal));
  ::close(terminal);
  // Exit status 1 for a refused input, unlike the 2 given above when --name is missing.
  EXPECT_EQ(typed.exitStatus, 1);
  EXPECT_NE(typed.standardError.find("stowtool import: standard input: is a terminal"), std::string::npos)
      << typed.standardError;
  // A refused import must not create the archive file.
  EXPECT_FALSE(test_support::FileExists(dir.File("c.dat")));

  // A picture of a kind not read, through standard input.
  const test_support::ProgramResult tiff = Shell(dir, "printf 'II*\\000\\010\\000\\000\\000' | \"$0\" import --name t a.dat -");
  // printf's octal escapes give the same little-endian TIFF start as the table of unread kinds,
  // and the same message must come back, prefixed with the tool and the source.
  EXPECT_EQ(tiff.exitStatus, 1);
  EXPECT_NE(tiff.standardError.find("stowtool import: standard input: a TIFF picture: not read by this tool"),
            std::string::npos)
      << tiff.standardError;
}
#endif

}  // namespace
