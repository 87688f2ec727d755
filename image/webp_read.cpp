// WebP through libwebp: lossy, lossless and extended files, with or without
// alpha. Of an animation, the first frame as it shows on the canvas
// (libwebpdemux's animation decoder composes it).
//
// - The file is "RIFF", its length, "WEBP"; libwebp checks the chunks.
// - The sides (the canvas of an animation) are checked with
//   RefuseDimensions before anything is decoded.
#include <cstring>

#include "image/picture_formats.hpp"

#ifdef PIXSTOW_HAVE_WEBP
#include <webp/decode.h>
#include <webp/demux.h>
#endif

namespace image {

bool LooksLikeWebp(const uint8_t* data, size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

#ifdef PIXSTOW_HAVE_WEBP

bool DecodeWebp(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  WebPBitstreamFeatures features;
  if (!LooksLikeWebp(data, size) || WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
    why = "not a readable WebP: no readable header";
    return false;
  }
  why = RefuseDimensions(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), size, 0);
  if (!why.empty()) return false;
  const auto width = static_cast<uint32_t>(features.width), height = static_cast<uint32_t>(features.height);
  if (!features.has_animation) {
    out.rgba.resize(size_t{width} * height * 4);
    if (WebPDecodeRGBAInto(data, size, out.rgba.data(), out.rgba.size(), static_cast<int>(width * 4)) == nullptr) {
      out = RgbaImage{};
      why = "not a readable WebP: its image data is damaged or ends too soon";
      return false;
    }
    out.width = width;
    out.height = height;
    return true;
  }
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData whole = {data, size};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  const bool ok = decoder != nullptr && WebPAnimDecoderGetInfo(decoder, &info) &&
                  info.canvas_width == width && info.canvas_height == height &&
                  WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame != nullptr;
  if (ok) {
    out.width = width;
    out.height = height;
    out.rgba.assign(frame, frame + size_t{width} * height * 4);
  } else {
    why = "not a readable WebP: its first frame is damaged or ends too soon";
  }
  WebPAnimDecoderDelete(decoder);
  return ok;
}

#else

bool DecodeWebp(const uint8_t*, size_t, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  why = "WebP pictures are not supported by this build (it was made without libwebp, Debian's libwebp-dev)";
  return false;
}

#endif

}  // namespace image
