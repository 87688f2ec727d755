// The ico verb: 32 x 32 image objects written as 16-colour icon files that
// pixstow reads back to the same stored bytes.
//
// - One image (named, or the one match of a pattern): OUT is the icon file
//   ("-" for standard output).
// - OUT an existing folder: one NAME.ico per 32 x 32 image given (a
//   directory: every such image in it; others are skipped with a message).
#include <cerrno>
#include <string>

#include "image/icon_encode.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/host_output.hpp"
#include "stowtool/image_sources.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

// Takes the last operand as OUT and the rest as sources. The images are collected first, then
// checked as a group against OUT. Each one is then checked for size and name, encoded and written.
// A skipped image sets status 1 and the run goes on, while a failed write ends the run at once.
int RunIco(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  std::vector<std::string> sources = arguments.operands;
  // The verb takes at least two operands, so after pop_back at least one source is left; the
  // front() call below relies on this.
  const std::string output = sources.back();
  sources.pop_back();
  if (output.empty()) ThrowUsage(context.verb, "OUT is empty");
  if (RefusedAtTerminal(context.verb, output, "icon bytes")) return kExitFailure;
  const bool transparent = arguments.Has("transparent");
  const Clobber rule = ClobberRule(context.verb, arguments);
  // "-" is never treated as a folder, even when a folder of that name exists.
  const bool intoFolder = output != "-" && IsHostFolder(output);

  ImageSources found = CollectImages(context, sources);
  // Images found despite a collection failure are still written, but the status stays 1.
  int status = found.failed ? kExitFailure : kExitOk;
  if (found.images.empty()) {
    // When collection already reported its failures, nothing more is said; only the first source
    // is named, even when several were given.
    if (!found.failed) ReportCoded(context.verb, Printable(sources.front()), "holds no image objects", ENOENT);
    return kExitFailure;
  }
  // A directory operand needs a folder for OUT even when it holds a single image.
  if (!intoFolder && (found.images.size() > 1 || found.directoryGiven)) {
    ReportCoded(context.verb, Printable(output), "no such folder (several images are written into a folder)", ENOENT);
    return kExitFailure;
  }
  for (const NamedImage& image : found.images) {
    // For example, a 16 x 16 image is reported as "16 x 16 pixels; an icon holds 32 x 32" and
    // skipped, and the remaining images still go out.
    if (image.image.width != 32 || image.image.height != 32) {
      ReportCoded(context.verb, image.display,
                    std::to_string(image.image.width) + " x " + std::to_string(image.image.height) +
                        " pixels; an icon holds 32 x 32", EINVAL);
      status = kExitFailure;
      continue;
    }
    std::string path = output;
    if (intoFolder) {
      // The image's name becomes a host file name only when writing into a folder, so it is
      // checked there before NAME.ico is joined to OUT.
      if (!SafeHostName(image.name)) {
        ReportCoded(context.verb, image.display, "name is not safe as a host file name; skipped", EINVAL);
        status = kExitFailure;
        continue;
      }
      path = JoinHostPath(output, image.name + ".ico");
    }
    if (int code = WriteHostFile(path, image::EncodeIcon(image.image, transparent), rule)) {
      // Copies the code into errno so that OutputFailed reports that error; a failure on standard
      // output ends the run.
      if (path == "-") {
        errno = code;
        return OutputFailed(context.verb);
      }
      // An EEXIST code is reported as in the way, and the remaining images are still written.
      if (code == EEXIST) {
        ReportInTheWay(context.verb, Printable(path));
        status = kExitFailure;
        continue;
      }
      // Any other host failure stops the run with kExitOutput, so later images are not written.
      ReportError(context.verb, Printable(path), code);
      return kExitOutput;
    }
  }
  return status;
}

// Requires between 2 and SIZE_MAX operands: at least one source plus OUT.
Verb IcoVerb() {
  return {{"ico", "ico [-fn] [--transparent] FILE~PATH... OUT", "Write image objects as icon files.",
           Sections({"Writes a 32 x 32, 16-colour Windows icon (.ico) with the fixed colour table as\n"
                     "its palette: pixstow reads it back to the same stored bytes. Only 32 x 32\n"
                     "images fit. OUT is the icon file ('-' for standard output), or an existing\n"
                     "folder where every image named (a directory: every 32 x 32 image in it) is\n"
                     "written as NAME.ico. A pattern with one match is that image. A device, pipe\n"
                     "or socket (or a link to one) is written into, and a link to a folder is that\n"
                     "folder; icon bytes are never written to a terminal.\n"
                     "  --transparent   mark index 15 transparent in the icon's mask.\n",
                     kReplaceHostHelp, kAddressHelp, kPatternHelp}),
           {kForce, kNoClobber, {"transparent", 0, false}}, 2, SIZE_MAX},
          RunIco};
}

}  // namespace stowtool
