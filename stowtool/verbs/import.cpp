// The import verb: many pictures stored in one go. A 32 x 32, 16-colour icon
// is stored exactly as pixstow stores it (the same decoder, name derivation,
// checks and writing code, from the pixstow_tool library); other icons and
// the other picture formats are converted (see picture_import.hpp).
//
// - FILE[~DIR]: DIR defaults to UI_ICON; a FILE that does not exist is
//   created with the standard directories, and so is an empty FILE (a
//   storage not made yet, as pixstow takes it). The storage is opened once and
//   saved once, after the last icon.
// - A picture that cannot be used (unreadable, refused, an image name pixstow
//   refuses, a directory of that name) is reported, named as typed, and skipped; the status
//   is then 1. pixstow's message text is used where pixstow has one.
// - Names (image/image_name.hpp): pixstow's, shortened past 31 bytes (a line
//   on standard output says so, as --report's lines do: the picture is
//   stored). A second picture of the run with the name of one already taken
//   is refused, naming both files; -n leaves every image that was there
//   before the run alone, each one reported.
// - PICTURE "-" (with --name) is standard input, refused when it is a
//   terminal.
// - -q: no "(name shortened)" lines and no progress line (progress.hpp).
// - --report: after the save, one line per stored picture on standard
//   output: the file, the image name, what was read and the mean colour
//   error (CIEDE2000) of the result and, when it has chromatic pixels, the
//   share of them that kept their hue.
// - A failure of the storage itself ends the run without saving: the file
//   stays as it was (or is not created).
// - --depfile DEPS: FILE is made anew as a build's output (build_output.hpp)
//   and replaced only when every picture was stored; DEPS names the
//   pictures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "image/icon_decode.hpp"
#include "image/image_name.hpp"
#include "stowtool/address.hpp"
#include "access/storage_io.hpp"
#include "stowtool/build_output.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/picture_import.hpp"
#include "stowtool/progress.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"
#include "tool/command_line.hpp"
#include "tool/store_image.hpp"

namespace stowtool {
namespace {

std::string ReportLine(const std::string& file, const std::string& name, const ImportedPicture& picture) {
  if (picture.exact) return Printable(file) + ": " + Printable(name) + ": " + picture.source + ", stored as pixstow stores it\n";
  char figures[80];
  int length = std::snprintf(figures, sizeof figures, ", mean colour error %.2f", picture.meanError);
  if (picture.hueKept >= 0) std::snprintf(figures + length, sizeof figures - size_t(length), ", hue kept %.2f", picture.hueKept);
  return Printable(file) + ": " + Printable(name) + ": " + picture.source + figures + "\n";
}

}  // namespace

int RunImport(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  if (!address.pathTyped) address.components = {"UI_ICON"};
  const std::vector<std::string> icons(arguments.operands.begin() + 1, arguments.operands.end());
  const bool named = arguments.Has("name");
  if (named && icons.size() != 1) ThrowUsage(context.verb, "--name is for a single PICTURE");
  const Clobber clobber = ClobberRule(context.verb, arguments);
  const bool quiet = Quiet(context.verb, arguments);
  image::Dither dither = image::Dither::kNone;
  if (arguments.Has("dither")) {
    const std::string& kind = arguments.Value("dither");
    if (kind.empty() || kind == "diffuse")
      dither = image::Dither::kDiffuse;
    else if (kind == "ordered")
      dither = image::Dither::kOrdered;
    else
      ThrowUsage(context.verb, "--dither is 'ordered' or 'diffuse', not '" + Printable(kind) + "'");
  }
  if (!named && std::find(icons.begin(), icons.end(), "-") != icons.end())
    ThrowUsage(context.verb, "PICTURE - (standard input) needs --name");
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(context.verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;

  // Decode every icon first: nothing is opened for a run that stores nothing.
  struct Image {
    std::string name;
    std::string file;
    ImportedPicture picture;
    bool shortened = false;
  };
  std::vector<Image> images;
  std::map<std::string, std::string> taken;  // image name -> the file that has it in this run
  int status = kExitOk;
  Progress progress(context);
  progress.SetTotal(icons.size());
  for (const std::string& icon : icons) {
    ProgressStep done{&progress};
    struct stat file;
    if (icon != "-" && ::stat(icon.c_str(), &file) == 0 && S_ISREG(file.st_mode))
      done.bytes = static_cast<uint64_t>(file.st_size);
    Image image;
    // A '~' is refused wherever it stands, before shortening could drop it.
    const std::string full = named ? UpperCaseImageName(arguments.Value("name")) : image::DerivedImageName(icon);
    image.name = named || full.find('~') != std::string::npos ? full : image::ShortenedImageName(full);
    image.shortened = image.name != full;
    std::string refusal = RefuseImageName(image.name);
    image.file = icon == "-" ? "standard input" : icon;
    if (icon == "-" && ::isatty(STDIN_FILENO)) {
      ReportCoded(context.verb, image.file,
                  "is a terminal; give a PICTURE file, or send the picture through a pipe or redirection", ENOTTY);
      status = kExitFailure;
      continue;
    }
    if (refusal.empty()) {
      auto first = taken.find(image.name);
      if (first != taken.end())
        refusal = "image name " + Printable(image.name) + " is taken by " + Printable(first->second) +
                  " in this run; skipped";
    }
    if (refusal.empty()) refusal = ImportPicture(icon, dither, arguments.Has("report"), image.picture);
    if (!refusal.empty()) {
      ReportMessage(context.verb, Printable(image.file), OneLine(refusal));
      status = kExitFailure;
      continue;
    }
    taken.emplace(image.name, icon);
    images.push_back(std::move(image));
  }
  if (images.empty()) {
    ReportCoded(context.verb, address.Display(), "no icon could be stored; the storage is unchanged", EINVAL);
    return kExitFailure;
  }

  const bool build = arguments.Has("depfile");
  if (build && arguments.Has("backups")) ThrowUsage(context.verb, "--depfile makes FILE anew; --backups does not apply");
  if (build && context.batch != nullptr) ThrowUsage(context.verb, "--depfile belongs on the batch's own command line");
  FreshOutput output;
  if (build) {
    if (int code = output.Create(address.hostFile)) {
      ReportError(context.verb, Printable(address.hostFile), code);
      return kExitFailure;
    }
  }
  const std::string storageFile = build ? output.TemporaryName() : address.hostFile;
  // An empty file is a storage not made yet, as pixstow takes it.
  struct stat info;
  const bool exists = ::stat(storageFile.c_str(), &info) == 0;
  const bool made = exists && !(S_ISREG(info.st_mode) && info.st_size == 0);
  UI_STORAGE* storage =
      OpenReporting(context, storageFile,
                    !exists ? STORAGE_WRITE | STORAGE_CREATE
                            : made ? STORAGE_WRITE : STORAGE_WRITE | STORAGE_OPEN_OR_CREATE);
  if (!storage) return kExitFailure;
  if (!made) {
    if (int code = MakeStandardDirectories(*storage)) {
      ReportError(context.verb, Printable(address.hostFile), code);
      return kExitFailure;
    }
  }
  // Enter DIR itself: the parent of a name inside it.
  Address inside = address;
  inside.components.push_back("x");
  std::string subject;
  if (int code = EnterParent(*storage, inside, subject)) {
    ReportError(context.verb, subject, code);
    return kExitFailure;
  }

  size_t stored = 0;
  std::string report;
  for (const Image& image : images) {
    Address object = address;
    object.components.push_back(image.name);
    UI_STORAGE_ITEM& directory = *storage->currentDirectory;
    if (directory.LocateEntry(image.name.c_str())) {
      DirectoryEntry entry;
      Inode inode;
      int code = directory.ReadEntry(entry) < 0 ? FailureCode(*storage, &directory)
                                                : ReadInodeOf(*storage, entry.inodeNumber, inode);
      if (code != 0) {
        ReportError(context.verb, object.Display(), code);
        return kExitFailure;
      }
      if (inode.IsDirectory()) {
        ReportCoded(context.verb, object.Display(), "is a directory; the image is skipped", EISDIR);
        status = kExitFailure;
        continue;
      }
      // Names are unique within the run, so this one was there before it.
      if (clobber == Clobber::kSkip) continue;
      if (clobber == Clobber::kRefuse) {
        ReportInTheWay(context.verb, object.Display());
        status = kExitFailure;
        continue;
      }
    }
    if (int code = WriteImageObject(*storage, image.name, image.picture.record)) {
      ReportError(context.verb, object.Display(), code);
      return kExitFailure;
    }
    struct stat picture;
    if (arguments.Has("preserve") && ::stat(image.file.c_str(), &picture) == 0 &&
        !SetEntryTime(context, object, StoredTime(picture.st_mtime)))
      return kExitFailure;
    ++stored;
    if (arguments.Has("verbose")) report += Printable(image.file) + " -> " + object.Display() + "\n";
    if (image.shortened && !quiet)
      report += Printable(image.file) + ": stored as " + Printable(image.name) + " (name shortened)\n";
    if (arguments.Has("report")) report += ReportLine(image.file, image.name, image.picture);
  }
  // The file stays as it was; with -n every image may have been there.
  if (stored == 0) return status;
  if (build && status != kExitOk) return status;  // a build's output is whole or not made
  if (Save(context, build ? storageFile : address.hostFile, backups) != kExitOk) return kExitFailure;
  if (build) {
    if (int code = output.Commit()) {
      ReportError(context.verb, Printable(address.hostFile), code);
      return kExitFailure;
    }
    if (int code = WriteDepfile(arguments.Value("depfile"), address.hostFile, icons)) {
      ReportError(context.verb, Printable(arguments.Value("depfile")), code);
      return kExitOutput;
    }
  }
  if (!report.empty() && !context.Print(report)) return kExitOutput;
  return status;
}

Verb ImportVerb() {
  return {{"import", "import [-f|-n] [-p] [-q|-v] [--name NAME] [--dither[=KIND]] [--report] FILE[~DIR] PICTURE...\n"
           "       stowtool import --depfile DEPS [options] FILE[~DIR] PICTURE...",
           "Store icons and pictures as 32 x 32 images, many in one go.",
           Sections({"Each PICTURE (a Windows icon of any sizes and depths, PNG, BMP, GIF, SVG or\n"
                     "SVGZ, WebP, JPEG, ICNS or XPM, told by its first bytes; of an animation the\n"
                     "first frame) is stored as a 32 x 32 image: named after its file name up\n"
                     "to the first '.', upper-cased, object ID 0; an image of that name is kept\n"
                     "and reported unless -f replaces it (-n keeps it quietly).\n"
                     "A name over 31 characters keeps its first 22, then '_' and 8 hexadecimal\n"
                     "digits of a hash of the whole name (the same file name always gives the same\n"
                     "image name); a line \"FILE: stored as NAME (name shortened)\" says so after\n"
                     "the save. A second PICTURE whose name one before it already took in the run\n"
                     "is refused, naming both files.\n"
                     "PICTURE - (with --name) is read from standard input, refused when it is a\n"
                     "terminal. An SVG is rendered at 32 x 32 and reads nothing outside itself.\n"
                     "A 32 x 32, 16-colour icon is stored exactly as pixstow stores it. From other\n"
                     "icons the image that gives the best 32 x 32 result is taken: an exact one,\n"
                     "else the smallest not below 32 x 32, the deepest colour first. A picture of\n"
                     "another size is scaled (area averaging in linear light, aspect kept,\n"
                     "transparent margins); each pixel becomes the nearest of the 16 colours\n"
                     "(CIEDE2000), a coloured one the nearest of a similar hue, a pixel below\n"
                     "half opacity index 15 (white, also transparent).\n"
                     "DIR defaults to UI_ICON; a missing FILE is created with the four standard\n"
                     "directories. The storage is opened once and saved once. A picture that\n"
                     "cannot be used (unreadable, not a regular file, damaged, over 16,384 pixels\n"
                     "on a side, more pixels than its bytes could hold) is reported on standard\n"
                     "error and skipped; the rest are stored, and the status is then 1.\n"
                     "  -f, --force   replace an image of the same name.\n"
                     "  -n, --no-clobber\n"
                     "                keep an image of the same name and go on quietly.\n"
                     "  -p, --preserve  give each image its picture file's modified time.\n"
                     "  -q, --quiet   no \"(name shortened)\" lines and no progress line.\n"
                     "  -v, --verbose after the save, one line \"PICTURE -> FILE~DIR~NAME\" per\n"
                     "                image stored.\n"
                     "  --name NAME   the image name, for a single PICTURE (never shortened).\n"
                     "  --dither, --dither=diffuse\n"
                     "                spread each pixel's colour error to its neighbours\n"
                     "                (Floyd-Steinberg, serpentine).\n"
                     "  --dither=ordered\n"
                     "                mix neighbouring colours in a fixed 4 x 4 pattern (Bayer).\n"
                     "  --report      after the save, print one line per stored picture: file,\n"
                     "                name, what was read, mean colour error (CIEDE2000) and\n"
                     "                hue kept (the share of its coloured pixels, C*ab >= 30,\n"
                     "                stored as a colour of a hue within 60 degrees).\n"
                     "  --depfile DEPS  make FILE anew as a build's output: a new storage with the\n"
                     "                standard directories, written under a temporary name beside\n"
                     "                FILE and renamed over it only when every picture was stored\n"
                     "                (else FILE stays as it was); then DEPS is written, a\n"
                     "                make-style dependency file naming the pictures.\n",
                     kChangeHelp, kAddressHelp}),
           {kForce, kNoClobber, {"preserve", 'p', false}, {"name", 0, true}, {"dither", 0, true, true},
            {"report", 0, false}, kBackups, {"depfile", 0, true}, kQuiet, {"verbose", 'v', false}},
           2, SIZE_MAX},
          RunImport};
}

}  // namespace stowtool
