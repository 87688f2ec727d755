// The png verb: image objects rendered as PNG files.
//
// - One image object (named, or the one match of a pattern): OUT is that
//   image ("-" for standard output).
// - OUT an existing folder: one NAME.png per image given (a directory: every
//   image object in it); names unsafe as host names are refused.
// - Otherwise (a directory, several images): a contact sheet of
//   every image, with one line per image, "X,Y  NAME", giving the top-left
//   pixel of its cell, on standard output (standard error when the sheet
//   itself goes to standard output); with -q none.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "image/png_encode.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/host_output.hpp"
#include "stowtool/image_sources.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

// Encodes the picture and writes it to `path` as WriteHostFile does: 0, or
// an errno (`why` may say more).
int WritePng(const std::string& path, const std::vector<image::IndexedImage>& images,
             const std::vector<std::string>& names, const image::SheetLayout& layout, uint32_t scale,
             bool transparent, Clobber rule, std::string& why) {
  std::vector<uint8_t> bytes;
  if (int code = image::EncodePng(images, names, layout, scale, transparent, bytes, why)) return code;
  return WriteHostFile(path, bytes, rule);
}

// Reports a failed write of `path`; the status for it.
int WriteFailed(const VerbContext& context, const std::string& path, int code, const std::string& why) {
  if (path == "-") {
    errno = code;
    return OutputFailed(context.verb);
  }
  if (code == EEXIST) {
    ReportInTheWay(context.verb, Printable(path));
    return kExitFailure;
  }
  if (why.empty())
    ReportError(context.verb, Printable(path), code);
  else
    ReportCoded(context.verb, Printable(path), why, code);
  return code == EFBIG ? kExitFailure : kExitOutput;
}

}  // namespace

int RunPng(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  std::vector<std::string> sources = arguments.operands;
  const std::string output = sources.back();
  sources.pop_back();
  const auto scale = static_cast<uint32_t>(
      arguments.Has("scale") ? ParseNumber(context.verb, "--scale", arguments.Value("scale"), 1, 64) : 1);
  const bool transparent = arguments.Has("transparent");
  const Clobber rule = ClobberRule(context.verb, arguments);
  const bool quiet = Quiet(context.verb, arguments);
  if (output.empty()) ThrowUsage(context.verb, "OUT is empty");
  if (RefusedAtTerminal(context.verb, output, "PNG bytes")) return kExitFailure;

  ImageSources found = CollectImages(context, sources);
  int status = found.failed ? kExitFailure : kExitOk;
  if (found.images.empty()) {
    if (!found.failed) ReportCoded(context.verb, Printable(sources.front()), "holds no image objects", ENOENT);
    return kExitFailure;
  }

  if (output != "-" && IsHostFolder(output)) {
    for (const NamedImage& image : found.images) {
      if (!SafeHostName(image.name)) {
        ReportCoded(context.verb, image.display, "name is not safe as a host file name; skipped", EINVAL);
        status = kExitFailure;
        continue;
      }
      const std::string path = JoinHostPath(output, image.name + ".png");
      std::string why;
      int code = WritePng(path, {image.image}, {}, image::LayOutSingle(image.image), scale, transparent, rule, why);
      if (code == EEXIST) {
        status = WriteFailed(context, path, code, why);  // the others are still written
        continue;
      }
      if (code != 0) return WriteFailed(context, path, code, why);
    }
    return status;
  }

  const bool single = found.images.size() == 1 && !found.directoryGiven && sources.size() == 1;
  std::vector<image::IndexedImage> images;
  std::vector<std::string> names;
  for (NamedImage& image : found.images) {
    images.push_back(std::move(image.image));
    names.push_back(image.name);
  }
  const image::SheetLayout layout = single ? image::LayOutSingle(images.front()) : image::LayOutSheet(images, names);
  std::string why;
  int code = WritePng(output, images, names, layout, scale, transparent, rule, why);
  if (code != 0) return WriteFailed(context, output, code, why);
  if (!single && !quiet) {
    std::string legend;
    for (size_t i = 0; i < names.size(); ++i)
      legend += std::to_string(layout.CellX(i) * scale) + "," + std::to_string(layout.CellY(i) * scale) + "  " +
                Printable(names[i]) + "\n";
    if (output == "-") {
      WriteAll(STDERR_FILENO, legend.data(), legend.size());
    } else if (!context.Print(legend)) {
      return OutputFailed(context.verb);
    }
  }
  return status;
}

Verb PngVerb() {
  return {{"png", "png [-fnq] [--scale N] [--transparent] FILE~PATH... OUT", "Render image objects as PNG.",
           Sections({"An image object holds its width and height (little-endian words) and then one\n"
                     "colour index (0 to 15) per pixel, rows from the top; the PNG uses the fixed\n"
                     "16-colour table (15 is white).\n"
                     "One image object (or a pattern's only match): written to OUT ('-' for\n"
                     "standard output).\n"
                     "OUT an existing folder: every image named (a directory: every image in it)\n"
                     "is written there as NAME.png; other objects are skipped.\n"
                     "A directory or several images and OUT not a folder: a contact sheet of its images in directory\n"
                     "order, up to 8 to a row, each above a label with its name; the cells are\n"
                     "separated by a gap of 2 x N pixels in a colour outside the 16-colour table,\n"
                     "so a white pixel and the gap cannot be confused. For a sheet, one line per\n"
                     "image on standard output gives the top-left pixel of its cell and its name\n"
                     "(standard error when the sheet itself goes to standard output).\n"
                     "A device, pipe or socket (or a link to one) is written into, and a link to\n"
                     "a folder is that folder; PNG bytes are never written to a terminal.\n"
                     "  --scale N       draw each pixel as N x N pixels (1 to 64; default 1).\n"
                     "  --transparent   draw index 15 as transparent instead of white.\n"
                     "  -q, --quiet     no lines for a sheet's cells.\n",
                     kReplaceHostHelp, kAddressHelp, kPatternHelp}),
           {kForce, kNoClobber, {"scale", 0, true}, {"transparent", 0, false}, kQuiet}, 2, SIZE_MAX},
          RunPng};
}

}  // namespace stowtool
