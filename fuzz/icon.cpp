// Fuzz target: the icon decoder on arbitrary file bytes.
//
// A decoded image must be 32 x 32 with 1024 colour indices of at most 15;
// every other outcome must be one of the refusals, with its message.
#include <string>

#include "fuzz/targets.hpp"
#include "image/icon_decode.hpp"
#include "tool/command_line.hpp"

namespace fuzz {

int IconTarget(const uint8_t* data, size_t size) {
  static const std::string path = ScratchFile("input.ico");
  WriteWholeFile(path, data, size);
  ImageRecord image;
  IconResult result = DecodeIcon(path, image);
  switch (result) {
    case IconResult::kDecoded:
      if (image.width != kIconSide || image.height != kIconSide || image.pixels.size() != kIconPixels)
        Finding("icon", "decoded image is not 32 x 32 with 1024 pixels");
      for (uint8_t pixel : image.pixels)
        if (pixel > kTransparentIndex) Finding("icon", "pixel index above 15");
      break;
    case IconResult::kCannotOpen:
      Finding("icon", "a readable file was reported as not readable");
    case IconResult::kNotIcon:
    case IconResult::kIncompatible:
      if (!image.pixels.empty()) Finding("icon", "a refused icon filled the image");
      if (IconFailureMessage(result, path).empty()) Finding("icon", "a refusal without a message");
      break;
  }
  return 0;
}

}  // namespace fuzz
