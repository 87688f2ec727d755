// Pictures as people have them: icons (.ico, any sizes and depths, also with
// PNG-compressed images), PNG, BMP, GIF, SVG and SVGZ, WebP, JPEG, ICNS and
// XPM (picture_formats.hpp), decoded to straight-alpha RGBA.
//
// - The format is told by the first bytes, not by the file name.
// - From an icon (or an ICNS) one image is chosen (see ChooseIconImage), the
//   next best when it cannot be decoded; from a GIF, an APNG or a WebP
//   animation the first frame. An SVG is drawn to fit into kIconSide x
//   kIconSide.
// - Refused, with a reason, before the pixels are allocated: a picture that
//   cannot be decoded or ends too soon, a side over kMaxPictureSide, more
//   pixels than its bytes could hold (a PNG's compressed data at deflate's
//   best ratio, an uncompressed bitmap's rows), more than kMaxPicturePixels,
//   or a decompression bomb (pixels taking over kBombFloorBytes and over
//   kBombRatio times the file's size).
// - The work of decoding is bounded by the pixels declared, not by what the
//   data says: decoders stop when the picture is full.
// - Pure functions on bytes in memory: no files, no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace image {

inline constexpr uint32_t kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 26;  // 256 MiB as RGBA
inline constexpr uint64_t kBombFloorBytes = uint64_t{64} << 20;
inline constexpr uint64_t kBombRatio = 256;
// Files larger than this are not read at all.
inline constexpr uint64_t kMaxPictureFileBytes = uint64_t{256} << 20;

// sRGB colours with straight (not premultiplied) alpha, 4 bytes a pixel,
// rows from the top.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// One picture format: how its files begin, and its decoder. The decoder
// takes the whole file; false, with the reason (no file name), when it
// refuses, and `out` is then left empty.
struct PictureDecoder {
  const char* kind;  // as messages and reports name it: "PNG"
  bool (*matches)(const uint8_t* data, size_t size);
  bool (*decode)(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);
};

// Every format read, in the order their first bytes are tested.
std::span<const PictureDecoder> PictureDecoders();

// The format of a file (its row of PictureDecoders(), or none).
struct PictureFormat {
  const PictureDecoder* decoder = nullptr;
  static const PictureFormat kUnknown;
};
inline const PictureFormat PictureFormat::kUnknown{};

PictureFormat DetectFormat(const uint8_t* data, size_t size);
const char* FormatName(PictureFormat format);  // "unknown" for none

// One image of an icon as its own header tells it (the directory's sizes are
// often wrong, and 0 stands for 256).
struct IconImageInfo {
  size_t entry = 0;  // position in the icon's directory
  uint64_t offset = 0;  // where its data starts in the file
  uint64_t bytes = 0;   // how many bytes it takes there
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;  // PNG: bits per channel x channels
  bool png = false;
  bool exact = false;  // a 32 x 32 bitmap of 4 bits a pixel
};

// The usable images of an icon, in directory order; entries whose data lies
// outside the file or whose header is broken are left out. False with the
// reason when the bytes are not an icon or no image is usable.
bool ListIconImages(const uint8_t* data, size_t size, std::vector<IconImageInfo>& images, std::string& why);

// Which image gives the best 32 x 32 result: an exact one if there is one,
// else the smallest not below 32 x 32 on either side, else the largest; at
// equal size the deepest colour. An index into images (not empty).
size_t ChooseIconImage(const std::vector<IconImageInfo>& images);

// Decodes a whole picture file by its format's decoder. False, with the
// reason (no file name), when it is refused; `out` is then left empty.
bool DecodePicture(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);

// The refusal for a picture of these dimensions holding `fileBytes` bytes,
// or empty when it may be decoded. `bound` is the most pixels its data could
// hold (0: no bound known).
std::string RefuseDimensions(uint64_t width, uint64_t height, uint64_t fileBytes, uint64_t bound);

}  // namespace image
