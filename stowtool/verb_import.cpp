// The import verb: many pictures stored in one go. A 32 x 32, 16-colour icon
// is stored exactly as pixstow stores it (the same decoder, name derivation,
// checks and writing code, from the pixstow_tool library); other icons, PNG,
// BMP and GIF are converted (see picture_import.hpp).
//
// - FILE[~DIR]: DIR defaults to UI_ICON; a FILE that does not exist is
//   created with the standard directories. The storage is opened once and
//   saved once, after the last icon.
// - A picture that cannot be used (unreadable, refused, an image name pixstow
//   refuses, a directory of that name) is reported and skipped; the status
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

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"
#include "tool/command_line.hpp"
#include "image/icon_decode.hpp"
#include "stowtool/picture_import.hpp"
#include "tool/store_image.hpp"

namespace stowtool {
namespace {

// pixstow's message as one line: without its leading and trailing breaks.
std::string OneLine(std::string message) {
  while (!message.empty() && (message.front() == '\n' || message.front() == '\t')) message.erase(0, 1);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::string ReportLine(const std::string& file, const std::string& name, const ImportedPicture& picture) {
  char error[32];
  std::snprintf(error, sizeof error, "%.2f", picture.meanError);
  return Printable(file) + ": " + Printable(name) + ": " + picture.source +
         (picture.exact ? ", stored as pixstow stores it\n" : std::string(", mean colour error ") + error + "\n");
}

}  // namespace

int RunImport(const ParsedArguments& arguments) {
  const std::string verb = "import";
  Address address = ParseAddress(verb, arguments.operands[0]);
  if (!address.pathTyped) address.components = {"UI_ICON"};
  const std::vector<std::string> icons(arguments.operands.begin() + 1, arguments.operands.end());
  const bool named = arguments.Has("name");
  if (named && icons.size() != 1) ThrowUsage(verb, "--name is for a single PICTURE");
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;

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
      ReportMessage(verb, "", OneLine(refusal));
      status = kExitFailure;
      continue;
    }
    images.push_back(std::move(image));
  }
  if (images.empty()) {
    ReportMessage(verb, address.Display(), "no icon could be stored; the storage is unchanged");
    return kExitFailure;
  }

  struct stat info;
  const bool exists = ::stat(address.hostFile.c_str(), &info) == 0;
  auto storage = OpenReporting(verb, address.hostFile, exists ? STORAGE_WRITE : STORAGE_WRITE | STORAGE_CREATE);
  if (!storage) return kExitFailure;
  if (!exists) {
    if (int code = MakeStandardDirectories(*storage)) {
      ReportError(verb, Printable(address.hostFile), code);
      return kExitFailure;
    }
  }
  // Enter DIR itself: the parent of a name inside it.
  Address inside = address;
  inside.components.push_back("x");
  std::string subject;
  if (int code = EnterParent(*storage, inside, subject)) {
    ReportError(verb, subject, code);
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
        ReportError(verb, object.Display(), code);
        return kExitFailure;
      }
      if (inode.IsDirectory()) {
        ReportMessage(verb, object.Display(), "is a directory; the image is skipped");
        status = kExitFailure;
        continue;
      }
    }
    if (int code = WriteImageObject(*storage, image.name, image.picture.record)) {
      ReportError(verb, object.Display(), code);
      return kExitFailure;
    }
    ++stored;
    if (arguments.Has("report")) report += ReportLine(image.file, image.name, image.picture);
  }
  if (stored == 0) return kExitFailure;  // the file stays as it was
  if (storage->SaveStorage(backups) != 0) {
    ReportError(verb, Printable(address.hostFile), FailureCode(*storage));
    return kExitFailure;
  }
  if (!report.empty() && !Print(report)) return kExitOutput;
  return status;
}

}  // namespace stowtool
