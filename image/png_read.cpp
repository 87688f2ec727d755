// PNG through libpng (see picture.hpp for what is refused).
//
// The chunks are walked first, on the bytes alone: the filtered rows (one
// filter byte and the packed pixels each) may be at most 1032 times the IDAT
// bytes, the best deflate can do, before libpng allocates anything.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "image/decoders.hpp"

namespace image {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint64_t kDeflateRatio = 1032;

uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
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

bool IsPng(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, kPngSignature, 8) == 0; }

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

}  // namespace image
