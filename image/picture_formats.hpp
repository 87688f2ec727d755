// The decoders of the picture formats beyond icons, PNG, BMP and GIF, a file
// each: SVG and SVGZ (svg_read.cpp, librsvg), WebP (webp_read.cpp, libwebp),
// JPEG (jpeg_read.cpp, libjpeg-turbo), ICNS (icns_read.cpp) and XPM
// (xpm_read.cpp), and what the first bytes tell of kinds that are not read
// (picture_kinds.cpp).
//
// Each decoder takes the whole file's bytes and gives straight-alpha RGBA
// (picture.hpp), or false with the reason and `out` empty. Each checks the
// sides with RefuseDimensions before it allocates the pixels. A build made
// without a decoder's library refuses that format and names the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/picture.hpp"

namespace image {

// Whether the bytes look like the format: the decoder's row of the table
// from the first bytes to the decoder.
bool LooksLikeSvg(const uint8_t* data, size_t size);  // also gzip-compressed (SVGZ)
bool LooksLikeWebp(const uint8_t* data, size_t size);
bool LooksLikeJpeg(const uint8_t* data, size_t size);
bool LooksLikeIcns(const uint8_t* data, size_t size);
bool LooksLikeXpm(const uint8_t* data, size_t size);

// An SVG is rendered straight at the size that fits into `side` x `side`
// with its aspect kept, nothing outside the file being read.
bool DecodeSvg(const uint8_t* data, size_t size, uint32_t side, RgbaImage& out, std::string& why);
bool DecodeWebp(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);
bool DecodeJpeg(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);
bool DecodeIcns(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);
bool DecodeXpm(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);

// A picture kind that is recognised but not read, with its article ("a
// JPEG 2000 picture", "a TIFF picture" ...), or nullptr.
const char* UnreadPictureKind(const uint8_t* data, size_t size);

// Whether the file is an animation (a GIF of several frames, an APNG, an
// animated WebP), of which only the first frame is read.
bool IsAnimation(const uint8_t* data, size_t size);

}  // namespace image
