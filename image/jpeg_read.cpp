// JPEG through libjpeg-turbo (baseline and progressive; grey, YCbCr, RGB,
// CMYK and YCCK).
//
// - The sides are checked (RefuseDimensions) after the header and before
//   any pixel is decoded.
// - A progressive file of more than kMaxScans scans is refused (each scan
//   passes over the whole picture again, so their number bounds the time),
//   and libjpeg may take at most kMaxJpegMemory for its own work.
// - A file that ends before its last scan is refused: libjpeg would fill
//   the rest with grey and call it a warning.
// - CMYK (and YCCK, which libjpeg turns into CMYK) is made RGB as Adobe
//   writes it, inverted: red = (255 - C) x (255 - K) / 255 on inverted bytes.
// - libjpeg's errors leave by longjmp to the guard, past no destructor.
#include <cstring>

#include "image/picture_formats.hpp"

#ifdef PIXSTOW_HAVE_JPEG
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#endif

namespace image {

bool LooksLikeJpeg(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

#ifdef PIXSTOW_HAVE_JPEG
namespace {

constexpr int kMaxScans = 256;
// libjpeg's own working memory (a progressive file keeps every coefficient).
constexpr long kMaxJpegMemory = 512L << 20;

struct JpegState {
  jpeg_error_mgr errors;  // first: libjpeg's callbacks get this address
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  RgbaImage* out;
  size_t fileBytes;
};

void JpegError(j_common_ptr info) {
  auto* state = reinterpret_cast<JpegState*>(info->err);
  (*info->err->format_message)(info, state->message);
  std::longjmp(state->jump, 1);
}

// Warnings are let pass, except the end of the data coming too soon.
void JpegMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
    auto* state = reinterpret_cast<JpegState*>(info->err);
    std::strcpy(state->message, "the file ends too soon");
    std::longjmp(state->jump, 1);
  }
}

void JpegProgress(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxScans) {
    auto* state = reinterpret_cast<JpegState*>(info->err);
    std::snprintf(state->message, sizeof state->message, "more than %d scans", kMaxScans);
    std::longjmp(state->jump, 1);
  }
}

// The decoding that libjpeg may leave by its error jump: it holds no object
// with a destructor. False on an error, or with the sides' refusal.
bool ReadJpegGuarded(jpeg_decompress_struct& info, JpegState& state, const uint8_t* data, size_t size,
                     std::string& refusal) {
  if (setjmp(state.jump) != 0) return false;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  refusal = RefuseDimensions(info.image_width, info.image_height, state.fileBytes, 0);
  if (!refusal.empty()) return false;
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  RgbaImage& out = *state.out;
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgba.resize(size_t{out.width} * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + size_t{info.output_scanline} * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  if (cmyk) {
    // Adobe's files store the inks inverted; so do nearly all others.
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
      const unsigned k = out.rgba[i + 3];
      for (size_t c = 0; c < 3; ++c) out.rgba[i + c] = static_cast<uint8_t>((out.rgba[i + c] * k + 127) / 255);
      out.rgba[i + 3] = 255;
    }
  }
  return true;
}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  why.clear();
  if (!LooksLikeJpeg(data, size) || size > 0xFFFFFFFFu) {
    why = "not a readable JPEG: the file ends too soon";
    return false;
  }
  jpeg_decompress_struct info;
  JpegState state{};
  state.out = &out;
  state.fileBytes = size;
  info.err = jpeg_std_error(&state.errors);
  state.errors.error_exit = JpegError;
  state.errors.emit_message = JpegMessage;
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kMaxJpegMemory;
  state.progress.progress_monitor = JpegProgress;
  info.progress = &state.progress;
  const bool ok = ReadJpegGuarded(info, state, data, size, why);
  jpeg_destroy_decompress(&info);
  if (!ok) {
    out = RgbaImage{};
    if (why.empty()) why = std::string("not a readable JPEG: ") + state.message;
  }
  return ok;
}

#else

bool DecodeJpeg(const uint8_t*, size_t, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  why = "JPEG pictures are not supported by this build (it was made without libjpeg, Debian's libjpeg-dev)";
  return false;
}

#endif

}  // namespace image
