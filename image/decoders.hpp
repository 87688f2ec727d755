// The decoders behind the table of picture formats (picture_decode.cpp), one
// source file each, and what they share. Each Is* tells a format by its first
// bytes; each Decode* takes the whole file and either fills `out` or leaves it
// empty and says why, as "not a readable KIND: REASON" or another sentence a
// person can act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/picture.hpp"

namespace image {

bool IsIcon(const uint8_t* data, size_t size);
bool IsPng(const uint8_t* data, size_t size);
bool IsBmp(const uint8_t* data, size_t size);
bool IsGif(const uint8_t* data, size_t size);

bool DecodeIconPicture(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);  // icon_read.cpp
bool DecodePng(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);          // png_read.cpp
bool DecodeBmp(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);          // bmp_read.cpp
bool DecodeGif(const uint8_t* data, size_t size, RgbaImage& out, std::string& why);          // gif_read.cpp

// 1234567 as "1,234,567", as the refusals write numbers.
std::string GroupedNumber(uint64_t value);

}  // namespace image
