// The import verb: many icons stored in one go, exactly as pixstow stores
// each (the same decoder, name derivation, checks and writing code, from the
// pixstow_tool library).
//
// - FILE[~DIR]: DIR defaults to UI_ICON; a FILE that does not exist is
//   created with the standard directories, and so is an empty FILE (a
//   storage not made yet, as pixstow takes it). The storage is opened once and
//   saved once, after the last icon.
// - An icon that cannot be used (unreadable, not an icon, not 32 x 32 with
//   16 colours, an image name pixstow refuses, a directory of that name) is
//   reported, named as typed, with pixstow's message text and skipped; the
//   status is then 1.
// - A failure of the storage itself ends the run without saving: the file
//   stays as it was (or is not created).
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "image/icon_decode.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"
#include "tool/command_line.hpp"
#include "tool/store_image.hpp"

namespace stowtool {
namespace {

// pixstow's message as one line: without its leading and trailing breaks.
std::string OneLine(std::string message) {
  while (!message.empty() && (message.front() == '\n' || message.front() == '\t')) message.erase(0, 1);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

}  // namespace

int RunImport(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  if (!address.pathTyped) address.components = {"UI_ICON"};
  const std::vector<std::string> icons(arguments.operands.begin() + 1, arguments.operands.end());
  const bool named = arguments.Has("name");
  if (named && icons.size() != 1) ThrowUsage(context.verb, "--name is for a single ICON");
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(context.verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;

  // Decode every icon first: nothing is opened for a run that stores nothing.
  struct Image {
    std::string name;
    ImageRecord record;
  };
  std::vector<Image> images;
  int status = kExitOk;
  for (const std::string& icon : icons) {
    Image image;
    image.name = named ? UpperCaseImageName(arguments.Value("name")) : DeriveImageName(icon);
    std::string refusal = RefuseImageName(image.name);
    if (refusal.empty()) {
      IconResult result = DecodeIcon(icon, image.record);
      if (result != IconResult::kDecoded) refusal = IconFailureMessage(result, icon);
    }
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
    }
    if (int code = WriteImageObject(*storage, image.name, image.record)) {
      ReportError(context.verb, object.Display(), code);
      return kExitFailure;
    }
    ++stored;
  }
  if (stored == 0) return kExitFailure;  // the file stays as it was
  if (storage->SaveStorage(backups) != 0) {
    ReportError(context.verb, Printable(address.hostFile), FailureCode(*storage));
    return kExitFailure;
  }
  return status;
}

Verb ImportVerb() {
  return {{"import", "import [--name NAME] [--backups N] FILE[~DIR] ICON...",
           "Store icons as pixstow does, many in one go.",
           Sections({"Each ICON (a 32 x 32, 16-colour Windows icon, read as typed) is decoded and\n"
                     "stored exactly as pixstow stores it: named after its file name up to the\n"
                     "first '.', upper-cased, replacing an image of that name, object ID 0. DIR\n"
                     "defaults to UI_ICON; a missing FILE is created with the four standard\n"
                     "directories. The storage is opened once and saved once. An icon that cannot\n"
                     "be used is reported with pixstow's message on standard error and skipped;\n"
                     "the rest are stored, and the status is then 1.\n"
                     "  --name NAME   the image name, for a single ICON.\n",
                     kChangeHelp, kAddressHelp}),
           {{"name", 0, true}, kBackups}, 2, SIZE_MAX},
          RunImport};
}

}  // namespace stowtool
