// The import verb: many pictures stored in one go. A 32 x 32, 16-colour icon
// is stored exactly as pixstow stores it (the same decoder, name derivation,
// checks and writing code, from the pixstow_tool library); other icons, PNG,
// BMP and GIF are converted (see picture_import.hpp).
//
// - FILE[~DIR]: DIR defaults to UI_ICON; a FILE that does not exist is
//   created with the standard directories, and so is an empty FILE (a
//   storage not made yet, as pixstow takes it). The storage is opened once and
//   saved once, after the last icon.
// - A picture that cannot be used (unreadable, refused, an image name pixstow
//   refuses, a directory of that name) is reported, named as typed, and skipped; the status
//   is then 1. pixstow's message text is used where pixstow has one.
// - --report: after the save, one line per stored picture on standard
//   output: the file, the image name, what was read and the mean colour
//   error (CIEDE2000) of the result.
// - A failure of the storage itself ends the run without saving: the file
//   stays as it was (or is not created).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "image/icon_decode.hpp"
#include "stowtool/address.hpp"
#include "access/storage_io.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/picture_import.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"
#include "tool/command_line.hpp"
#include "tool/store_image.hpp"

namespace stowtool {
namespace {

std::string ReportLine(const std::string& file, const std::string& name, const ImportedPicture& picture) {
  char error[32];
  std::snprintf(error, sizeof error, "%.2f", picture.meanError);
  return Printable(file) + ": " + Printable(name) + ": " + picture.source +
         (picture.exact ? ", stored as pixstow stores it\n" : std::string(", mean colour error ") + error + "\n");
}

}  // namespace

int RunImport(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  if (!address.pathTyped) address.components = {"UI_ICON"};
  const std::vector<std::string> icons(arguments.operands.begin() + 1, arguments.operands.end());
  const bool named = arguments.Has("name");
  if (named && icons.size() != 1) ThrowUsage(context.verb, "--name is for a single PICTURE");
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(context.verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;

  // Decode every icon first: nothing is opened for a run that stores nothing.
  struct Image {
    std::string name;
    std::string file;
    ImportedPicture picture;
  };
  std::vector<Image> images;
  int status = kExitOk;
  for (const std::string& icon : icons) {
    Image image;
    image.name = named ? UpperCaseImageName(arguments.Value("name")) : DeriveImageName(icon);
    std::string refusal = RefuseImageName(image.name);
    image.file = icon;
    if (refusal.empty()) refusal = ImportPicture(icon, arguments.Has("dither"), arguments.Has("report"), image.picture);
    if (!refusal.empty()) {
      ReportMessage(context.verb, Printable(icon), OneLine(refusal));
      status = kExitFailure;
      continue;
    }
    images.push_back(std::move(image));
  }
  if (images.empty()) {
    ReportCoded(context.verb, address.Display(), "no icon could be stored; the storage is unchanged", EINVAL);
    return kExitFailure;
  }

  // An empty file is a storage not made yet, as pixstow takes it.
  struct stat info;
  const bool exists = ::stat(address.hostFile.c_str(), &info) == 0;
  const bool made = exists && !(S_ISREG(info.st_mode) && info.st_size == 0);
  UI_STORAGE* storage =
      OpenReporting(context, address.hostFile,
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
      if (!arguments.Has("force")) {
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
    if (arguments.Has("report")) report += ReportLine(image.file, image.name, image.picture);
  }
  if (stored == 0) return kExitFailure;  // the file stays as it was
  if (Save(context, address.hostFile, backups) != kExitOk) return kExitFailure;
  if (!report.empty() && !Print(report)) return kExitOutput;
  return status;
}

Verb ImportVerb() {
  return {{"import", "import [-f] [-p] [--name NAME] [--dither] [--report] [--backups N] FILE[~DIR] PICTURE...",
           "Store icons and pictures as 32 x 32 images, many in one go.",
           Sections({"Each PICTURE (a Windows icon of any sizes and depths, PNG, BMP or GIF, told by\n"
                     "its first bytes) is stored as a 32 x 32 image: named after its file name up\n"
                     "to the first '.', upper-cased, object ID 0; an image of that name is kept\n"
                     "and reported unless -f replaces it.\n"
                     "A 32 x 32, 16-colour icon is stored exactly as pixstow stores it. From other\n"
                     "icons the image that gives the best 32 x 32 result is taken: an exact one,\n"
                     "else the smallest not below 32 x 32, the deepest colour first. A picture of\n"
                     "another size is scaled (area averaging in linear light, aspect kept,\n"
                     "transparent margins); each pixel becomes the nearest of the 16 colours\n"
                     "(CIELAB), a pixel below half opacity index 15 (white, also transparent).\n"
                     "DIR defaults to UI_ICON; a missing FILE is created with the four standard\n"
                     "directories. The storage is opened once and saved once. A picture that\n"
                     "cannot be used (unreadable, damaged, over 16,384 pixels on a side, more\n"
                     "pixels than its bytes could hold) is reported on standard error and skipped;\n"
                     "the rest are stored, and the status is then 1.\n"
                     "  -f, --force   replace an image of the same name.\n"
                     "  -p, --preserve  give each image its picture file's modified time.\n"
                     "  --name NAME   the image name, for a single PICTURE.\n"
                     "  --dither      spread each pixel's colour error to its neighbours\n"
                     "                (Floyd-Steinberg, serpentine).\n"
                     "  --report      after the save, print one line per stored picture: file,\n"
                     "                name, what was read, mean colour error (CIEDE2000).\n",
                     kChangeHelp, kAddressHelp}),
           {kForce, {"preserve", 'p', false}, {"name", 0, true}, {"dither", 0, false}, {"report", 0, false}, kBackups}, 2, SIZE_MAX},
          RunImport};
}

}  // namespace stowtool
