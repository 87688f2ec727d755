// The png verb: image objects rendered as PNG files.
//
// - One image object: OUT is that image ("-" for standard output).
// - OUT an existing folder: one NAME.png per image given (a directory: every
//   image object in it); names unsafe as host names are refused.
// - Otherwise (a directory, a pattern, several operands): a contact sheet of
//   every image, with one line per image, "X,Y  NAME", giving the top-left
//   pixel of its cell, on standard output (standard error when the sheet
//   itself goes to standard output).
#include <unistd.h>

#include <cerrno>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/host_output.hpp"
#include "stowtool/image_sources.hpp"
#include "image/png_encode.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

// Encodes the picture and writes it to `path` as WriteHostFile does: 0, or
// an errno (`why` may say more).
int WritePng(const std::string& path, const std::vector<image::IndexedImage>& images,
             const std::vector<std::string>& names, const image::SheetLayout& layout, uint32_t scale,
             bool transparent, std::string& why) {
  std::vector<uint8_t> bytes;
  if (int code = image::EncodePng(images, names, layout, scale, transparent, bytes, why)) return code;
  return WriteHostFile(path, bytes);
}

// Reports a failed write of `path`; the status for it.
int WriteFailed(const std::string& verb, const std::string& path, int code, const std::string& why) {
  if (path == "-") {
    errno = code;
    return OutputFailed(verb);
  }
  if (why.empty())
    ReportError(verb, Printable(path), code);
  else
    ReportMessage(verb, Printable(path), why);
  return code == EFBIG ? kExitFailure : kExitOutput;
}

}  // namespace

int RunPng(const ParsedArguments& arguments) {
  const std::string verb = "png";
  std::vector<std::string> sources = arguments.operands;
  const std::string output = sources.back();
  sources.pop_back();
  const auto scale = static_cast<uint32_t>(
      arguments.Has("scale") ? ParseNumber(verb, "--scale", arguments.Value("scale"), 1, 64) : 1);
  const bool transparent = arguments.Has("transparent");
  if (output.empty()) ThrowUsage(verb, "OUT is empty");

  ImageSources found = CollectImages(verb, sources);
  int status = found.failed ? kExitFailure : kExitOk;
  if (found.images.empty()) {
    if (!found.failed) ReportMessage(verb, Printable(sources.front()), "holds no image objects");
    return kExitFailure;
  }

  if (output != "-" && IsHostFolder(output)) {
    for (const NamedImage& image : found.images) {
      if (!SafeHostName(image.name)) {
        ReportMessage(verb, image.display, "name is not safe as a host file name; skipped");
        status = kExitFailure;
        continue;
      }
      const std::string path = JoinHostPath(output, image.name + ".png");
      std::string why;
      int code = WritePng(path, {image.image}, {}, image::LayOutSingle(image.image), scale, transparent, why);
      if (code != 0) return WriteFailed(verb, path, code, why);
    }
    return status;
  }

  const bool single = found.images.size() == 1 && !found.directoryGiven && !found.patternGiven && sources.size() == 1;
  std::vector<image::IndexedImage> images;
  std::vector<std::string> names;
  for (NamedImage& image : found.images) {
    images.push_back(std::move(image.image));
    names.push_back(image.name);
  }
  const image::SheetLayout layout = single ? image::LayOutSingle(images.front()) : image::LayOutSheet(images, names);
  std::string why;
  int code = WritePng(output, images, names, layout, scale, transparent, why);
  if (code != 0) return WriteFailed(verb, output, code, why);
  if (!single) {
    std::string legend;
    for (size_t i = 0; i < names.size(); ++i)
      legend += std::to_string(layout.CellX(i) * scale) + "," + std::to_string(layout.CellY(i) * scale) + "  " +
                Printable(names[i]) + "\n";
    if (output == "-") {
      WriteAll(STDERR_FILENO, legend.data(), legend.size());
    } else if (!Print(legend)) {
      return OutputFailed(verb);
    }
  }
  return status;
}

}  // namespace stowtool
