// PNG encoding: see png_encode.hpp.
#include "image/png_encode.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/color_table.hpp"

namespace image {
namespace {

// Everything the row writer needs, in plain memory allocated by the caller
// (nothing here may need a destructor across libpng's longjmp; the output
// vector lives in the caller and only grows).
struct RowSource {
  // Pointers rather than references or copies, so the struct stays plain memory across libpng's
  // longjmp; each points at one of EncodePng's arguments, which outlive the encode.
  const std::vector<IndexedImage>* images;
  const std::vector<std::string>* names;
  const SheetLayout* layout;
  // 8 for a sheet, 4 for a single image, as chosen in EncodePng.
  int bitDepth;
  uint32_t scale;
  uint32_t outWidth;
  uint32_t outHeight;
  uint8_t* canvasRow;  // layout->width indices
  uint8_t* packedRow;  // one row as written: two pixels a byte at depth 4
  bool transparent;
  char* message;       // libpng's error text, 200 bytes
};

// Each canvas row is drawn and packed only when y / scale reaches a new canvas row, so with scale
// 3, output rows 0 to 2 all write the packed row made from canvas row 0.
void WriteRows(png_structp png, const RowSource& source) {
  // UINT32_MAX stands for no canvas row drawn yet, so the first output row always draws one.
  uint32_t filled = UINT32_MAX;
  for (uint32_t y = 0; y < source.outHeight; ++y) {
    const uint32_t canvasY = y / source.scale;
    if (canvasY != filled) {
      DrawCanvasRow(*source.images, *source.names, *source.layout, canvasY, source.canvasRow);
      filled = canvasY;
      if (source.bitDepth == 8) {
        for (uint32_t x = 0; x < source.outWidth; ++x) source.packedRow[x] = source.canvasRow[x / source.scale];
      } else {
        // Pixels are OR'd into the bytes, so the row is zeroed first; (outWidth + 1) / 2 covers an
        // odd width, 5 pixels taking 3 bytes.
        std::memset(source.packedRow, 0, (source.outWidth + 1) / 2);
        for (uint32_t x = 0; x < source.outWidth; ++x) {
          uint8_t index = source.canvasRow[x / source.scale];
          // Even x fills the high nibble and odd x the low one: x = 0 and x = 1 share byte 0.
          source.packedRow[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index);
        }
      }
    }
    png_write_row(png, source.packedRow);
  }
}

// The text is truncated to the caller's 200-byte buffer, then control jumps back to the setjmp in
// Encode, so this never returns.
void OnPngError(png_structp png, png_const_charp text) {
  auto* message = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(message, 200, "%s", text);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Grows the caller's vector with each chunk libpng emits.
void AppendBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  // No exception may cross libpng's frames: a failed allocation becomes
  // libpng's own error.
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    // png_error reaches OnPngError, which longjmps out, so the catch block is never left normally.
    png_error(png, "out of memory");
  }
}

void FlushNothing(png_structp) {}

// 0, or EIO with libpng's text in source.message.
int Encode(std::vector<uint8_t>& out, const RowSource& source) {
  // source.message becomes the error pointer that OnPngError fetches.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, source.message, OnPngError, OnPngWarning);
  if (png == nullptr) return ENOMEM;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return ENOMEM;
  }
  // After a longjmp both structs are freed and EIO is returned; EncodePng discards any bytes
  // already appended.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return EIO;
  }
  png_set_write_fn(png, &out, AppendBytes, FlushNothing);
  png_set_IHDR(png, info, source.outWidth, source.outHeight, source.bitDepth, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[17];
  for (size_t i = 0; i < 16; ++i)
    palette[i] = png_color{ColorTable[i].red, ColorTable[i].green, ColorTable[i].blue};
  palette[kGapIndex] = png_color{kGapColor[0], kGapColor[1], kGapColor[2]};
  // Only a sheet, at depth 8, gets the 17th entry for the gap colour.
  png_set_PLTE(png, info, palette, source.layout->sheet ? 17 : 16);
  if (source.transparent) {
    png_byte alpha[16];
    std::memset(alpha, 255, sizeof alpha);
    // Only index 15 becomes transparent; with a 16-entry tRNS, any later palette entry, such as a
    // sheet's gap colour, stays opaque.
    alpha[15] = 0;
    png_set_tRNS(png, info, alpha, 16, nullptr);
  }
  png_write_info(png, info);
  WriteRows(png, source);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

int EncodePng(const std::vector<IndexedImage>& images, const std::vector<std::string>& names,
              const SheetLayout& layout, uint32_t scale, bool transparent, std::vector<uint8_t>& out,
              std::string& why) {
  // Products are taken in 64 bits so a large layout times scale cannot wrap before the bound
  // check; passing that check keeps both sides within 32 bits for the casts below.
  const uint64_t outWidth = uint64_t{layout.width} * scale;
  const uint64_t outHeight = uint64_t{layout.height} * scale;
  if (outWidth == 0 || outHeight == 0) return EINVAL;
  if (outWidth * outHeight > kMaxOutputPixels) {
    why = "the picture would be " + std::to_string(outWidth) + " x " + std::to_string(outHeight) +
          " pixels, more than " + std::to_string(kMaxOutputPixels);
    return EFBIG;
  }

  std::vector<uint8_t> canvasRow(layout.width);
  const int bitDepth = layout.sheet ? 8 : 4;
  std::vector<uint8_t> packedRow(bitDepth == 8 ? outWidth : (outWidth + 1) / 2);
  // It starts empty so a failure without libpng text leaves `why` unchanged.
  char message[200] = "";
  RowSource source{&images,
                   &names,
                   &layout,
                   bitDepth,
                   scale,
                   static_cast<uint32_t>(outWidth),
                   static_cast<uint32_t>(outHeight),
                   canvasRow.data(),
                   packedRow.data(),
                   transparent,
                   message};
  out.clear();
  int result = Encode(out, source);
  if (result == EIO && message[0] != '\0') why = std::string("libpng: ") + message;
  if (result != 0) out.clear();
  return result;
}

}  // namespace image
