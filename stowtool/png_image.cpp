// Image objects and PNG output: see png_image.hpp.
#include "stowtool/png_image.hpp"

#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "storage/records.hpp"
#include "stowtool/host_output.hpp"
#include "tool/icon.hpp"

namespace stowtool {

bool ParseImage(const std::vector<uint8_t>& bytes, IndexedImage& image, std::string& why) {
  if (bytes.size() < 4) {
    why = "shorter than the 4 bytes of width and height";
    return false;
  }
  // The object is a 4-byte header (width, then height, each read with storage::GetWord) followed
  // by one colour-index byte per pixel, row by row.
  image.width = storage::GetWord(bytes.data());
  image.height = storage::GetWord(bytes.data() + 2);
  if (image.width == 0 || image.height == 0) {
    why = "its width or height is 0";
    return false;
  }
  // The product is taken in size_t. A 2 x 3 image must be exactly 10 bytes; any other size is
  // refused, and the message gives both counts.
  const size_t expected = 4 + size_t{image.width} * image.height;
  if (bytes.size() != expected) {
    why = "holds " + std::to_string(bytes.size()) + " bytes, not 4 + " + std::to_string(image.width) +
          " x " + std::to_string(image.height) + " = " + std::to_string(expected);
    return false;
  }
  // Only indices 0 to 15 are accepted. The reported pixel number counts from the first byte after
  // the header.
  auto bad = std::find_if(bytes.begin() + 4, bytes.end(), [](uint8_t index) { return index > 15; });
  if (bad != bytes.end()) {
    why = "colour index " + std::to_string(*bad) + " (above 15) at pixel " +
          std::to_string(bad - bytes.begin() - 4);
    return false;
  }
  image.pixels.assign(bytes.begin() + 4, bytes.end());
  return true;
}

uint32_t SheetLayout::CellX(size_t index) const {
  // Cells fill each row left to right. With 3 columns, index 4 is column 1 of row 1, so it starts
  // at x = cellWidth + kSheetGap and y = cellHeight + kSheetGap.
  return static_cast<uint32_t>(index % columns) * (cellWidth + kSheetGap);
}

uint32_t SheetLayout::CellY(size_t index) const {
  return static_cast<uint32_t>(index / columns) * (cellHeight + kSheetGap);
}

SheetLayout LayOutSingle(const IndexedImage& image) {
  SheetLayout layout;
  layout.columns = 1;
  // One cell the image's own size, with no label rows, so the image starts at 0, 0 and the picture
  // is exactly its size.
  layout.cellWidth = layout.width = image.width;
  layout.imageHeight = layout.cellHeight = layout.height = image.height;
  return layout;
}

SheetLayout LayOutSheet(const std::vector<IndexedImage>& images, const std::vector<std::string>& names) {
  SheetLayout layout;
  layout.sheet = true;
  if (images.empty()) return layout;
  // Every cell is as wide as the widest image and as tall as the tallest, so mixed sizes share one
  // grid.
  layout.columns = std::min<uint32_t>(static_cast<uint32_t>(images.size()), kSheetColumns);
  for (const IndexedImage& image : images) {
    layout.cellWidth = std::max<uint32_t>(layout.cellWidth, image.width);
    layout.imageHeight = std::max<uint32_t>(layout.imageHeight, image.height);
  }
  for (const std::string& name : names)
    if (!name.empty())
      layout.cellWidth = std::max<uint32_t>(layout.cellWidth, static_cast<uint32_t>(name.size()) * kGlyphAdvance - 1);
  layout.cellHeight = layout.imageHeight + kLabelHeight;
  // The row count rounds up: 5 images in 3 columns take 2 rows.
  const auto rows = static_cast<uint32_t>((images.size() + layout.columns - 1) / layout.columns);
  // Gaps lie only between cells, not at the edges: 3 columns of width 32 come to 96 + 2 x
  // kSheetGap.
  layout.width = layout.columns * layout.cellWidth + (layout.columns - 1) * kSheetGap;
  layout.height = rows * layout.cellHeight + (rows - 1) * kSheetGap;
  return layout;
}

namespace {

// Everything the row writer needs, in plain memory allocated by the caller
// (nothing here may need a destructor across libpng's longjmp).
struct RowSource {
  // These point at WritePng's own objects, which live until the encode has finished.
  const std::vector<IndexedImage>* images;
  const std::vector<std::string>* names;
  const SheetLayout* layout;
  int bitDepth;
  // Each canvas pixel becomes a scale x scale block of the output.
  uint32_t scale;
  uint32_t outWidth;
  uint32_t outHeight;
  uint8_t* canvasRow;  // layout->width indices
  uint8_t* packedRow;  // one row as written: two pixels a byte at depth 4
  bool transparent;
  // Filled by OnPngError and read by WritePng after Encode returns.
  char* message;       // libpng's error text, 200 bytes
};

// 3 x 5 letters for ASCII 32 to 95 (lower case is drawn as upper case):
// five rows from the top, each an octal digit whose bits 4, 2, 1 are the
// left, middle and right pixel.
const char kGlyphs[64][6] = {
    "00000", "22202", "55000", "57575", "36236", "51245", "25253", "22000",  //  !"#$%&'
    "12221", "42224", "05250", "02720", "00024", "00700", "00002", "11244",  // ()*+,-./
    "75557", "26227", "71747", "71317", "55711", "74717", "74757", "71111",  // 01234567
    "75757", "75717", "02020", "02024", "12421", "07070", "42124", "71202",  // 89:;<=>?
    "75647", "25755", "65656", "34443", "65556", "74647", "74644", "34553",  // @ABCDEFG
    "55755", "72227", "11153", "55655", "44447", "57555", "65555", "25552",  // HIJKLMNO
    "65644", "25563", "65655", "34216", "72222", "55557", "55552", "55575",  // PQRSTUVW
    "55255", "55222", "71247", "64446", "44211", "31113", "25000", "00007",  // XYZ[\]^_
};

// The glyph row (3 bits, 4 = left) of a name's byte.
uint8_t GlyphRow(char c, uint32_t row) {
  auto byte = static_cast<unsigned char>(c);
  // Lower case is drawn as upper case, and the bytes above '_' that the table lacks are drawn as a
  // look-alike glyph. Every other byte outside 32 to 95, including bytes above 0x7F, is drawn as
  // '?'.
  if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
  if (byte == '`') byte = '\'';
  if (byte == '{') byte = '(';
  if (byte == '}') byte = ')';
  if (byte == '|') byte = '!';
  if (byte == '~') byte = '-';
  if (byte < 32 || byte > 95) byte = '?';
  // Each table entry is five digit characters, so subtracting '0' gives the row's 3 bits.
  return static_cast<uint8_t>(kGlyphs[byte - 32][row] - '0');
}

void FillCanvasRow(const RowSource& source, uint32_t y) {
  const SheetLayout& layout = *source.layout;
  // The row starts as gap colour. That colour remains wherever no pixel lands: between cells,
  // right of a narrow image, and below a short one.
  std::memset(source.canvasRow, kGapIndex, layout.width);
  for (size_t i = 0; i < source.images->size(); ++i) {
    const IndexedImage& image = (*source.images)[i];
    const uint32_t top = layout.CellY(i);
    const uint32_t left = layout.CellX(i);
    // A row that belongs to the image cannot also be a label row, so the label code is skipped for
    // it.
    if (y >= top && y < top + image.height) {
      std::memcpy(source.canvasRow + left, image.pixels.data() + size_t{y - top} * image.width, image.width);
      continue;
    }
    if (!layout.sheet || i >= source.names->size()) continue;
    // Labels start one row below the tallest image in every cell, whatever this image's own
    // height, and take the 5 glyph rows.
    const uint32_t letterTop = top + layout.imageHeight + 1;
    if (y < letterTop || y >= letterTop + 5) continue;
    const std::string& name = (*source.names)[i];
    for (size_t k = 0; k < name.size(); ++k) {
      const uint8_t bits = GlyphRow(name[k], y - letterTop);
      // Bit 4 is the left pixel, so row bits 5 ink columns 0 and 2 of the glyph.
      for (uint32_t x = 0; x < 3; ++x)
        if (bits & (4 >> x)) source.canvasRow[left + k * kGlyphAdvance + x] = kLabelInk;
    }
  }
}

void WriteRows(png_structp png, const RowSource& source) {
  // filled records which canvas row packedRow holds; UINT32_MAX matches none, so the first pass
  // always fills. Each canvas row is then built once and written scale times.
  uint32_t filled = UINT32_MAX;
  for (uint32_t y = 0; y < source.outHeight; ++y) {
    const uint32_t canvasY = y / source.scale;
    if (canvasY != filled) {
      FillCanvasRow(source, canvasY);
      filled = canvasY;
      if (source.bitDepth == 8) {
        // Scaling is nearest neighbour: output pixel x takes canvas pixel x / scale.
        for (uint32_t x = 0; x < source.outWidth; ++x) source.packedRow[x] = source.canvasRow[x / source.scale];
      } else {
        // At depth 4 the row is cleared first because pixels are ORed in, high nibble first.
        // Indices 3 then 10 pack into 0x3A, and an odd width leaves the last low nibble 0.
        std::memset(source.packedRow, 0, (source.outWidth + 1) / 2);
        for (uint32_t x = 0; x < source.outWidth; ++x) {
          uint8_t index = source.canvasRow[x / source.scale];
          source.packedRow[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index);
        }
      }
    }
    png_write_row(png, source.packedRow);
  }
}

void OnPngError(png_structp png, png_const_charp text) {
  auto* message = static_cast<char*>(png_get_error_ptr(png));
  // The text is cut to the 200-byte buffer. libpng's error handler must not return, so control
  // jumps back to Encode's setjmp.
  std::snprintf(message, 200, "%s", text);
  png_longjmp(png, 1);
}

// Warnings are dropped so nothing reaches standard error.
void OnPngWarning(png_structp, png_const_charp) {}

// 0, or EIO with libpng's text in source.message.
int Encode(FILE* file, const RowSource& source) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, source.message, OnPngError, OnPngWarning);
  if (png == nullptr) return ENOMEM;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return ENOMEM;
  }
  // Any libpng error after this point lands here through OnPngError: both structures are freed and
  // EIO is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return EIO;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, source.outWidth, source.outHeight, source.bitDepth, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Entries 0 to 15 are the colour table and kGapIndex's entry is the gap colour. A sheet writes
  // 17 entries, a single image 16.
  png_color palette[17];
  for (size_t i = 0; i < 16; ++i)
    palette[i] = png_color{ColorTable[i].red, ColorTable[i].green, ColorTable[i].blue};
  palette[kGapIndex] = png_color{kGapColor[0], kGapColor[1], kGapColor[2]};
  png_set_PLTE(png, info, palette, source.layout->sheet ? 17 : 16);
  if (source.transparent) {
    png_byte alpha[16];
    std::memset(alpha, 255, sizeof alpha);
    // Only index 15 becomes transparent; every other index stays opaque.
    alpha[15] = 0;
    png_set_tRNS(png, info, alpha, 16, nullptr);
  }
  png_write_info(png, info);
  WriteRows(png, source);
  // Flushing and closing the FILE are left to WritePng.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

mode_t CreationMode() {
  // umask can only be read by setting it, so it is set to 0 and restored at once. mkstemp creates
  // the file 0600; fchmod then gives it the mode a plain create with 0666 would.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int WritePng(const std::string& path, const std::vector<IndexedImage>& images,
             const std::vector<std::string>& names, const SheetLayout& layout, uint32_t scale,
             bool transparent, std::string& why) {
  // Taken in 64 bits so that size times scale cannot wrap before the checks.
  const uint64_t outWidth = uint64_t{layout.width} * scale;
  const uint64_t outHeight = uint64_t{layout.height} * scale;
  // A zero-sized layout or a zero scale is refused with EINVAL, leaving why unset.
  if (outWidth == 0 || outHeight == 0) return EINVAL;
  if (outWidth * outHeight > kMaxOutputPixels) {
    why = "the picture would be " + std::to_string(outWidth) + " x " + std::to_string(outHeight) +
          " pixels, more than " + std::to_string(kMaxOutputPixels);
    return EFBIG;
  }

  // Standard output for "-"; otherwise a new file beside the target,
  // renamed over it once complete.
  // A device, pipe or socket is written into as standard output is.
  int device = path == "-" ? -1 : OpenDeviceOutput(path);
  // A negative result is treated as a failure only when errno is set; otherwise path is written as
  // an ordinary file.
  if (device < 0 && errno != 0) return errno;
  const bool toStandardOutput = path == "-" || device >= 0;
  std::vector<char> temporary;
  FILE* file = nullptr;
  if (toStandardOutput) {
    // Standard output is duplicated, so the fclose below closes the copy and leaves descriptor 1
    // open.
    int fd = device >= 0 ? device : ::dup(STDOUT_FILENO);
    file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (file == nullptr) {
      int result = errno;
      if (fd >= 0) ::close(fd);
      return result;
    }
  } else {
    size_t slash = path.rfind('/');
    // The temporary sits in the target's own directory, so the final rename stays on one file
    // system. Without a '/' it goes in the working directory.
    std::string pattern = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          ".stowtool-XXXXXX";
    temporary.assign(pattern.begin(), pattern.end());
    // mkstemp rewrites the X's in place, so the name needs a writable, terminated buffer, kept for
    // the rename or unlink.
    temporary.push_back('\0');
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno;
    file = fchmod(fd, CreationMode()) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
      int result = errno;
      ::close(fd);
      ::unlink(temporary.data());
      return result;
    }
  }

  std::vector<uint8_t> canvasRow(layout.width);
  // A sheet's palette has 17 entries, more than 4 bits can index, so sheets are written at depth
  // 8.
  const int bitDepth = layout.sheet ? 8 : 4;
  // At depth 4 two pixels share a byte: an output width of 33 needs 17 bytes.
  std::vector<uint8_t> packedRow(bitDepth == 8 ? outWidth : (outWidth + 1) / 2);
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
  int result = Encode(file, source);
  // Only libpng's error path fills message, so any other failure leaves why as it was.
  if (result == EIO && message[0] != '\0') why = std::string("libpng: ") + message;
  // Flush and close run even after a failure, so the FILE is always released; only the first error
  // is kept. Standard output and devices are not synced.
  if (std::fflush(file) != 0 && result == 0) result = errno;
  if (result == 0 && !toStandardOutput && ::fsync(fileno(file)) != 0) result = errno;
  if (std::fclose(file) != 0 && result == 0) result = errno;
  if (toStandardOutput) return result;
  // Only a complete, synced file replaces the target. Any failure, including the rename's own,
  // removes the temporary.
  if (result == 0 && std::rename(temporary.data(), path.c_str()) != 0) result = errno;
  if (result != 0) ::unlink(temporary.data());
  return result;
}

}  // namespace stowtool
