// Decoding pictures: see picture.hpp. PNG through libpng, BMP and GIF through
// stb_image (when the build found it), icons in icon_read.cpp, the other
// formats in a file each (picture_formats.hpp).
//
// Bounds are checked on the headers alone, before pixels are allocated:
// - PNG: the chunks are walked first; the filtered rows (one filter byte and
//   the packed pixels each) may be at most 1032 times the IDAT bytes, the
//   best deflate can do.
// - BMP: an uncompressed bitmap's rows must all lie inside the file (stb
//   would read zeros past its end).
// - GIF: the file must end with its trailer byte (0x3B), and an LZW code of
//   12 bits expands to at most 4096 pixels.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "image/color_table.hpp"
#include "image/icon_read.hpp"
#include "image/picture.hpp"
#include "image/picture_formats.hpp"

#ifdef PIXSTOW_HAVE_STB
#include <stb_image.h>
#endif

namespace image {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint64_t kDeflateRatio = 1032;

uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Little32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Little16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string Number(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// What libpng reports, and where its errors jump to.
struct PngState {
  const uint8_t* data;
  size_t size;
  size_t at;
  std::string error;
  std::jmp_buf jump;
  RgbaImage* out;
  std::vector<png_bytep> rows;
};

void PngRead(png_structp png, png_bytep buffer, png_size_t count) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (state->size - state->at < count) png_error(png, "the file ends too soon");
  std::memcpy(buffer, state->data + state->at, count);
  state->at += count;
}

void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  state->error = message;
  std::longjmp(state->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// The part of the decoding that libpng may leave by its error jump: it holds
// no object with a destructor of its own.
void ReadPngRows(png_structp png, png_infop info, PngState& state) {
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  int colorType = png_get_color_type(png, info);
  png_set_expand(png);  // palette and low-depth grey to 8 bits, tRNS to alpha
  png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "unexpected row layout");
  state.out->width = width;
  state.out->height = height;
  state.out->rgba.resize(size_t{width} * height * 4);
  state.rows.resize(height);
  for (size_t y = 0; y < height; ++y) state.rows[y] = state.out->rgba.data() + y * width * 4;
  png_read_image(png, state.rows.data());
  png_read_end(png, nullptr);
}

// Where libpng's error jump lands: false after an error.
bool ReadPngGuarded(png_structp png, png_infop info, PngState& state) {
  if (setjmp(state.jump) != 0) return false;
  ReadPngRows(png, info, state);
  return true;
}

// Walks the chunks up to IEND: the IHDR's dimensions and bit layout, and how
// many compressed bytes the IDAT chunks hold. Empty, or the refusal.
std::string CheckPngChunks(const uint8_t* data, size_t size) {
  if (size < 8 + 8 + 13 + 4 || std::memcmp(data + 12, "IHDR", 4) != 0 || Big32(data + 8) != 13)
    return "not a readable PNG: no image header";
  const uint64_t width = Big32(data + 16), height = Big32(data + 20);
  const unsigned depth = data[24], colorType = data[25];
  unsigned channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
  uint64_t idat = 0;
  size_t at = 8;
  bool ended = false;
  while (size - at >= 12) {
    uint64_t length = Big32(data + at);
    if (length > size - at - 12) break;
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) idat += length;
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) {
      ended = true;
      break;
    }
    at += 12 + length;
  }
  if (!ended) return "not a readable PNG: the file ends too soon";
  if (width == 0 || height == 0) return "not a readable PNG: an image of no pixels";
  uint64_t bound = 0;
  if (width <= kMaxPictureSide && height <= kMaxPictureSide) {
    const uint64_t rowBytes = 1 + (width * depth * channels + 7) / 8;
    // Rows that the compressed bytes could yield, times the pixels a row.
    bound = idat * kDeflateRatio / rowBytes * width;
    if (bound == 0) bound = 1;  // not even one row: refused below as too many
  }
  return RefuseDimensions(width, height, size, bound);
}

}  // namespace

std::string RefuseDimensions(uint64_t width, uint64_t height, uint64_t fileBytes, uint64_t bound) {
  const std::string size = Number(width) + " x " + Number(height);
  if (width == 0 || height == 0) return "a picture of no pixels (" + size + ")";
  if (width > kMaxPictureSide || height > kMaxPictureSide)
    return "claims " + size + " pixels, over " + Number(kMaxPictureSide) + " on a side";
  const uint64_t pixels = width * height;
  if (bound != 0 && pixels > bound)
    return "claims " + size + " pixels, more than its " + Number(fileBytes) + " bytes could hold";
  if (pixels > kMaxPicturePixels)
    return "claims " + size + " pixels, over the " + Number(kMaxPicturePixels) + " that can be converted";
  if (pixels * 4 > kBombFloorBytes && pixels * 4 / kBombRatio > fileBytes)
    return "a decompression bomb: " + size + " pixels from " + Number(fileBytes) + " bytes";
  return "";
}

PictureFormat DetectFormat(const uint8_t* data, size_t size) {
  if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return PictureFormat::kPng;
  if (size >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) && data[3] == 0)
    return PictureFormat::kIcon;
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return PictureFormat::kBmp;
  if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
    return PictureFormat::kGif;
  if (LooksLikeJpeg(data, size)) return PictureFormat::kJpeg;
  if (LooksLikeWebp(data, size)) return PictureFormat::kWebp;
  if (LooksLikeIcns(data, size)) return PictureFormat::kIcns;
  if (LooksLikeXpm(data, size)) return PictureFormat::kXpm;
  if (LooksLikeSvg(data, size)) return PictureFormat::kSvg;
  return PictureFormat::kUnknown;
}

const char* FormatName(PictureFormat format) {
  switch (format) {
    case PictureFormat::kIcon: return "icon";
    case PictureFormat::kPng: return "PNG";
    case PictureFormat::kBmp: return "BMP";
    case PictureFormat::kGif: return "GIF";
    case PictureFormat::kSvg: return "SVG";
    case PictureFormat::kWebp: return "WebP";
    case PictureFormat::kJpeg: return "JPEG";
    case PictureFormat::kIcns: return "ICNS";
    case PictureFormat::kXpm: return "XPM";
    case PictureFormat::kUnknown: break;
  }
  return "unknown";
}

bool DecodePng(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  why = CheckPngChunks(data, size);
  if (!why.empty()) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    why = "out of memory";
    return false;
  }
  PngState state{data, size, 0, {}, {}, &out, {}};
  png_set_error_fn(png, &state, PngError, PngWarning);
  png_set_read_fn(png, &state, PngRead);
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(png, 8u << 20);
  const bool ok = ReadPngGuarded(png, info, state);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    out = RgbaImage{};
    why = "not a readable PNG: " + state.error;
  }
  return ok;
}

namespace {

#ifdef PIXSTOW_HAVE_STB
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
  stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
  if (pixels == nullptr) {
    why = std::string("not a readable ") + kind + ": " + stbi_failure_reason();
    return false;
  }
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.rgba.assign(pixels, pixels + size_t{out.width} * out.height * 4);
  stbi_image_free(pixels);
  return true;
}
#endif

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
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -height : height);
  why = RefuseDimensions(w, h, size, 0);
  if (!why.empty()) return false;
  if (compression == 1 || compression == 2) {
    why = "a run-length compressed BMP, which is not read";
    return false;
  }
  if (compression == 0 || compression == 3) {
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
  if (size < 14 || data[size - 1] != 0x3B) {
    why = "not a readable GIF: the file ends too soon";
    return false;
  }
#ifdef PIXSTOW_HAVE_STB
  return DecodeWithStb(data, size, "GIF", uint64_t{size} * 4096 * 8 / 12, out, why);
#else
  (void)out;
  why = "GIF pictures are not supported by this build (it was made without stb_image)";
  return false;
#endif
}

}  // namespace

bool DecodePicture(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  bool ok = false;
  switch (DetectFormat(data, size)) {
    case PictureFormat::kPng: ok = DecodePng(data, size, out, why); break;
    case PictureFormat::kIcon: ok = DecodeIconPicture(data, size, out, why); break;
    case PictureFormat::kBmp: ok = DecodeBmp(data, size, out, why); break;
    case PictureFormat::kGif: ok = DecodeGif(data, size, out, why); break;
    case PictureFormat::kSvg: ok = DecodeSvg(data, size, kIconSide, out, why); break;
    case PictureFormat::kWebp: ok = DecodeWebp(data, size, out, why); break;
    case PictureFormat::kJpeg: ok = DecodeJpeg(data, size, out, why); break;
    case PictureFormat::kIcns: ok = DecodeIcns(data, size, out, why); break;
    case PictureFormat::kXpm: ok = DecodeXpm(data, size, out, why); break;
    case PictureFormat::kUnknown:
      if (const char* kind = UnreadPictureKind(data, size))
        why = std::string(kind) + ": not read by this tool";
      else
        why = "not a picture this tool reads (icon, PNG, BMP, GIF, SVG, WebP, JPEG, ICNS or XPM)";
      break;
  }
  if (!ok) out = RgbaImage{};
  return ok;
}

}  // namespace image
