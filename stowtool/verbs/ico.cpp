// The ico verb: 32 x 32 image objects written as 16-colour icon files that
// pixstow reads back to the same stored bytes.
//
// - One image: OUT is the icon file ("-" for standard output).
// - OUT an existing folder: one NAME.ico per 32 x 32 image given (a
//   directory: every such image in it; others are skipped with a message).
#include <cerrno>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/host_output.hpp"
#include "image/icon_encode.hpp"
#include "stowtool/image_sources.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunIco(const ParsedArguments& arguments) {
  const std::string verb = "ico";
  std::vector<std::string> sources = arguments.operands;
  const std::string output = sources.back();
  sources.pop_back();
  if (output.empty()) ThrowUsage(verb, "OUT is empty");
  const bool transparent = arguments.Has("transparent");
  const bool intoFolder = output != "-" && IsHostFolder(output);

  ImageSources found = CollectImages(verb, sources);
  int status = found.failed ? kExitFailure : kExitOk;
  if (found.images.empty()) {
    if (!found.failed) ReportMessage(verb, Printable(sources.front()), "holds no image objects");
    return kExitFailure;
  }
  if (!intoFolder && (found.images.size() > 1 || found.directoryGiven || found.patternGiven)) {
    ReportMessage(verb, Printable(output), "no such folder (several images are written into a folder)");
    return kExitFailure;
  }
  for (const NamedImage& image : found.images) {
    if (image.image.width != 32 || image.image.height != 32) {
      ReportMessage(verb, image.display,
                    std::to_string(image.image.width) + " x " + std::to_string(image.image.height) +
                        " pixels; an icon holds 32 x 32");
      status = kExitFailure;
      continue;
    }
    std::string path = output;
    if (intoFolder) {
      if (!SafeHostName(image.name)) {
        ReportMessage(verb, image.display, "name is not safe as a host file name; skipped");
        status = kExitFailure;
        continue;
      }
      path = JoinHostPath(output, image.name + ".ico");
    }
    if (int code = WriteHostFile(path, image::EncodeIcon(image.image, transparent))) {
      if (path == "-") {
        errno = code;
        return OutputFailed(verb);
      }
      ReportError(verb, Printable(path), code);
      return kExitOutput;
    }
  }
  return status;
}

}  // namespace stowtool
