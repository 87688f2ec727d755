// GIF files, through giflib (Debian's libgif-dev) when the build found it:
// the first image only, on a canvas of the logical screen's size (of the
// image's extent when the screen claims no pixels), transparent where the
// image does not reach.
//
// A GIF: "GIF87a" or "GIF89a", the screen descriptor (width, height, flags
// with the global colour table's size), that table, then blocks: extensions
// (0x21; a graphic control extension gives the transparent index) and
// images (0x2C: left, top, width, height, flags, a local colour table, the
// LZW minimum code size, the data in sub-blocks), up to the trailer (0x3B).
//
// - Refused before anything is decoded: a screen or image that picture.hpp
//   refuses, with at most 4,096 pixels a 12-bit code (every code expands to
//   at most that many), and an LZW code size over 8.
// - The work is bounded by the frame: giflib decodes a row's pixels and no
//   more, whatever the codes would expand to, and decoding stops once every
//   row that lands on the canvas is done; the rest of the data is not read.
// - An index past the colour table, or with no table at all, reads as black.
#include <algorithm>
#include <cstring>

#include "image/decoders.hpp"

#ifdef PIXSTOW_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace image {
namespace {

std::string Unreadable(const std::string& reason) { return "not a readable GIF: " + reason; }

#ifdef PIXSTOW_HAVE_GIFLIB

struct MemoryInput {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int ReadInput(GifFileType* gif, GifByteType* buffer, int count) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(count < 0 ? 0 : count), input->size - input->at);
  std::memcpy(buffer, input->data + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

// giflib's error codes in a user's words.
std::string Reason(int error) {
  switch (error) {
    case D_GIF_ERR_NOT_GIF_FILE: return "it does not start as a GIF does";
    case D_GIF_ERR_NO_COLOR_MAP: return "it has no colour table";
    case D_GIF_ERR_WRONG_RECORD: return "a block of an unknown kind where an image or extension should start";
    case D_GIF_ERR_DATA_TOO_BIG: return "more image data than its image holds";
    case D_GIF_ERR_NOT_ENOUGH_MEM: return "out of memory";
    case D_GIF_ERR_IMAGE_DEFECT: return "its image data is damaged (a code not defined yet)";
    case D_GIF_ERR_OPEN_FAILED:
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_NO_SCRN_DSCR:
    case D_GIF_ERR_NO_IMAG_DSCR:
    case D_GIF_ERR_EOF_TOO_SOON: return "the file ends too soon";
  }
  return "giflib's error " + std::to_string(error);
}

// Where the LZW code size byte of the image whose descriptor starts at
// `at` lies (past the end when the file is cut short).
size_t CodeSizeAt(const uint8_t* data, size_t size, size_t at) {
  if (size < 9 || at > size - 9) return size;
  const uint8_t flags = data[at + 8];
  return at + 9 + ((flags & 0x80) != 0 ? size_t{3} << ((flags & 7) + 1) : 0);
}

// The rows of a frame of `height` rows in the order they are stored.
std::vector<uint32_t> RowOrder(uint32_t height, bool interlaced) {
  std::vector<uint32_t> order;
  order.reserve(height);
  if (!interlaced) {
    for (uint32_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  const uint32_t starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = starts[pass]; y < height; y += steps[pass]) order.push_back(y);
  return order;
}

// Decodes the first image; empty or the reason.
std::string DecodeFirstImage(GifFileType* gif, MemoryInput& input, RgbaImage& out) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Unreadable(Reason(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Unreadable("it holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return Unreadable(Reason(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return Unreadable(Reason(gif->Error));
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  const size_t codeSizeAt = CodeSizeAt(input.data, input.size, input.at);
  if (codeSizeAt < input.size && input.data[codeSizeAt] > 8)
    return Unreadable("an LZW code size of " + std::to_string(input.data[codeSizeAt]) +
                      ", where the format allows at most 8");
  if (DGifGetImageDesc(gif) == GIF_ERROR) return Unreadable(Reason(gif->Error));

  const GifImageDesc& frame = gif->Image;
  const uint64_t left = static_cast<uint64_t>(frame.Left), top = static_cast<uint64_t>(frame.Top);
  const uint64_t frameWidth = static_cast<uint64_t>(frame.Width), frameHeight = static_cast<uint64_t>(frame.Height);
  uint64_t width = static_cast<uint64_t>(gif->SWidth), height = static_cast<uint64_t>(gif->SHeight);
  if (width == 0 || height == 0) {
    width = left + frameWidth;
    height = top + frameHeight;
  }
  const uint64_t bound = uint64_t{input.size} * 8 / 12 * 4096;
  std::string refusal = RefuseDimensions(width, height, input.size, bound);
  if (refusal.empty() && (frameWidth == 0 || frameHeight == 0))
    return Unreadable("its first image has no pixels (" + GroupedNumber(frameWidth) + " x " +
                      GroupedNumber(frameHeight) + ")");
  if (refusal.empty()) refusal = RefuseDimensions(frameWidth, frameHeight, input.size, bound);
  if (!refusal.empty()) return refusal;

  const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.rgba.assign(size_t{out.width} * out.height * 4, 0);
  // Rows that land on the canvas; decoding stops when they are all done.
  uint64_t wanted = top < height ? std::min(frameHeight, height - top) : 0;
  const uint64_t across = left < width ? std::min(frameWidth, width - left) : 0;
  std::vector<GifPixelType> line(frameWidth);
  for (uint32_t y : RowOrder(static_cast<uint32_t>(frameHeight), frame.Interlace)) {
    if (wanted == 0) break;
    if (DGifGetLine(gif, line.data(), static_cast<int>(frameWidth)) == GIF_ERROR)
      return Unreadable(Reason(gif->Error));
    if (top + y >= height) continue;
    --wanted;
    uint8_t* pixel = out.rgba.data() + ((top + y) * width + left) * 4;
    for (uint64_t x = 0; x < across; ++x, pixel += 4) {
      const int index = line[x];
      if (index == transparent) continue;
      if (colors != nullptr && colors->Colors != nullptr && index < colors->ColorCount) {
        pixel[0] = colors->Colors[index].Red;
        pixel[1] = colors->Colors[index].Green;
        pixel[2] = colors->Colors[index].Blue;
      }
      pixel[3] = 255;
    }
  }
  return "";
}

#endif

}  // namespace

bool IsGif(const uint8_t* data, size_t size) {
  return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

bool DecodeGif(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
#ifdef PIXSTOW_HAVE_GIFLIB
  MemoryInput input{data, size, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, ReadInput, &error);
  if (gif == nullptr) {
    why = Unreadable(Reason(error));
    return false;
  }
  why = DecodeFirstImage(gif, input, out);
  DGifCloseFile(gif, &error);
  if (why.empty()) return true;
  out = RgbaImage{};
  return false;
#else
  (void)data;
  (void)size;
  why = "GIF pictures are not read by this build (it was made without giflib)";
  return false;
#endif
}

}  // namespace image
