// The changing verbs: put, mkdir, rm, rmdir, mv, ln, new.
//
// - Each opens the storage for change (a working copy), makes its one change
//   and saves once with SaveStorage(--backups, default 0). The save replaces
//   the file atomically; after any failed step nothing is saved, so the file
//   stays exactly as it was and the working copy goes with the storage.
// - Paths are checked before the library is asked to change anything: a
//   parent that cannot be walked, a name that exists or is missing, a
//   directory where an object is needed (and the reverse) are reported with
//   their own reason instead of the library's generic refusal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

const char* const kStandardDirectories[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};

int Backups(const std::string& verb, const ParsedArguments& arguments) {
  if (!arguments.Has("backups")) return 0;
  return static_cast<int>(ParseNumber(verb, "--backups", arguments.Value("backups"), 0, 9));
}

Address ObjectAddress(const std::string& verb, const std::string& text) {
  Address address = ParseAddress(verb, text);
  if (address.IsRoot())
    throw UsageError{"stowtool " + verb + ": '" + Printable(text) +
                     "' is a storage's root; give FILE~PATH\nTry 'stowtool " + verb + " --help'."};
  return address;
}

// Opens an existing storage for change; reports failures.
std::unique_ptr<UI_STORAGE> OpenForChange(const std::string& verb, const std::string& hostFile) {
  // Opening for change works on a copy and would call a missing file "not a
  // storage"; say what is wrong instead.
  struct stat info;
  if (::stat(hostFile.c_str(), &info) != 0) {
    ReportError(verb, Printable(hostFile), errno);
    return nullptr;
  }
  return OpenReporting(verb, hostFile, STORAGE_WRITE);
}

int Save(const std::string& verb, UI_STORAGE& storage, const std::string& hostFile, int backups) {
  if (storage.SaveStorage(backups) == 0) return kExitOk;
  ReportError(verb, Printable(hostFile), FailureCode(storage));
  return kExitFailure;
}

int Failed(const std::string& verb, const std::string& subject, int code) {
  ReportError(verb, subject, code);
  return kExitFailure;
}

// What the current directory holds under `name`.
struct Found {
  bool exists = false;
  bool directory = false;
  DirectoryEntry entry;
  int code = 0;  // reading failed
};

Found Look(UI_STORAGE& storage, const std::string& name) {
  Found found;
  UI_STORAGE_ITEM& directory = *storage.currentDirectory;
  if (!directory.LocateEntry(name.c_str())) return found;
  found.exists = true;
  if (directory.ReadEntry(found.entry) < 0) {
    found.code = FailureCode(storage, &directory);
    return found;
  }
  Inode inode;
  found.code = ReadInodeOf(storage, found.entry.inodeNumber, inode);
  found.directory = found.code == 0 && inode.IsDirectory();
  return found;
}

// What a changing verb needs its leaf to be before the change.
enum class LeafMust { kAnything, kExist, kNotExist };

// Makes the parent of `address` the current directory and looks the leaf up
// there. False after a failure, reported: a parent that cannot be walked, a
// leaf that is missing (STORAGE_ERROR_NOT_FOUND) or there (EEXIST) against
// `must`, or one that cannot be read.
bool EnterAndLook(const std::string& verb, UI_STORAGE& storage, const Address& address,
                  LeafMust must, Found& found) {
  std::string subject;
  int code = EnterParent(storage, address, subject);
  if (code == 0) {
    subject = address.Display();
    found = Look(storage, address.Leaf());
    if (must == LeafMust::kExist && !found.exists)
      code = STORAGE_ERROR_NOT_FOUND;
    else if (must == LeafMust::kNotExist && found.exists)
      code = EEXIST;
    else
      code = found.code;
  }
  if (code == 0) return true;
  ReportError(verb, subject, code);
  return false;
}

// The start every changing verb shares: the storage of `address` opened for
// change, at the leaf's parent, with the leaf looked up. Null after a failure
// (reported).
std::unique_ptr<UI_STORAGE> OpenAtLeaf(const std::string& verb, const Address& address,
                                       LeafMust must, Found& found) {
  auto storage = OpenForChange(verb, address.hostFile);
  if (storage && !EnterAndLook(verb, *storage, address, must, found)) storage.reset();
  return storage;
}

// The code of a library call that returned -1, or `fallback` when it set none.
int CodeOr(UI_STORAGE& storage, int fallback) {
  int code = storage.error != 0 ? storage.error : fallback;
  storage.error = 0;
  return code;
}

bool SameHostFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first;
  struct stat second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Reads a whole host file (or standard input for "-"), refusing more than an
// object can hold. 0, or an errno (EFBIG when too large).
int ReadHostInput(const std::string& source, std::vector<uint8_t>& data) {
  int fd = source == "-" ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = errno;
      break;
    }
    if (got == 0) break;
    if (data.size() + static_cast<size_t>(got) > storage::kMaxObjectSize) {
      result = EFBIG;
      break;
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + got);
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- put

int RunPut(const ParsedArguments& arguments) {
  const std::string verb = "put";
  Address address = ObjectAddress(verb, arguments.operands[0]);
  const std::string source = arguments.operands.size() > 1 ? arguments.operands[1] : "-";
  const bool idGiven = arguments.Has("id");
  auto objectId = static_cast<uint16_t>(idGiven ? ParseNumber(verb, "--id", arguments.Value("id"), 0, 65535) : 0);
  const int backups = Backups(verb, arguments);

  std::vector<uint8_t> data;
  int hostError = ReadHostInput(source, data);
  if (hostError == EFBIG) {
    ReportMessage(verb, source == "-" ? "standard input" : Printable(source),
                  "more than 4,232,448 bytes, the most an object can hold");
    return kExitFailure;
  }
  if (hostError != 0) return Failed(verb, source == "-" ? "standard input" : Printable(source), hostError);

  Found found;
  auto storage = OpenAtLeaf(verb, address, LeafMust::kAnything, found);
  if (!storage) return kExitFailure;
  if (found.directory) return Failed(verb, address.Display(), EISDIR);
  if (found.exists && !idGiven) objectId = found.entry.objectId;

  {
    const std::string leaf = address.Leaf();
    UI_STORAGE_ITEM item(storage.get(), leaf.c_str(), objectId, ITEM_WRITE | ITEM_CREATE);
    if (item.error != 0) return Failed(verb, address.Display(), FailureCode(*storage, &item));
    int code = WriteObject(item, data);
    if (code != 0) return Failed(verb, address.Display(), code);
    if (item.Close() != 0) return Failed(verb, address.Display(), FailureCode(*storage, &item));
  }
  return Save(verb, *storage, address.hostFile, backups);
}

// ---------------------------------------------------------------- mkdir

int RunMkdir(const ParsedArguments& arguments) {
  const std::string verb = "mkdir";
  Address address = ObjectAddress(verb, arguments.operands[0]);
  const int backups = Backups(verb, arguments);
  Found found;
  auto storage = OpenAtLeaf(verb, address, LeafMust::kNotExist, found);
  if (!storage) return kExitFailure;
  if (storage->MakeDirectory(address.Leaf().c_str()) != 0)
    return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  return Save(verb, *storage, address.hostFile, backups);
}

// ---------------------------------------------------------------- rm

int RunRm(const ParsedArguments& arguments) {
  const std::string verb = "rm";
  Address address = ObjectAddress(verb, arguments.operands[0]);
  const int backups = Backups(verb, arguments);
  Found found;
  auto storage = OpenAtLeaf(verb, address, LeafMust::kExist, found);
  if (!storage) return kExitFailure;
  if (found.directory) {
    ReportMessage(verb, address.Display(), "is a directory (use rmdir)");
    return kExitFailure;
  }
  if (storage->EraseObject(address.Leaf().c_str()) != 0)
    return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  return Save(verb, *storage, address.hostFile, backups);
}

// ---------------------------------------------------------------- rmdir

int RunRmdir(const ParsedArguments& arguments) {
  const std::string verb = "rmdir";
  Address address = ObjectAddress(verb, arguments.operands[0]);
  const int backups = Backups(verb, arguments);
  const std::string leaf = address.Leaf();
  if (leaf == "." || leaf == "..") {
    ReportMessage(verb, address.Display(), "a directory's \".\" and \"..\" cannot be removed");
    return kExitFailure;
  }
  Found found;
  auto storage = OpenAtLeaf(verb, address, LeafMust::kExist, found);
  if (!storage) return kExitFailure;
  if (!found.directory) return Failed(verb, address.Display(), ENOTDIR);
  if (storage->EraseDirectory(leaf.c_str()) != 0)
    return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_NOT_EMPTY));
  return Save(verb, *storage, address.hostFile, backups);
}

// ---------------------------------------------------------------- mv

int RunMv(const ParsedArguments& arguments) {
  const std::string verb = "mv";
  Address address = ObjectAddress(verb, arguments.operands[0]);
  const std::string newName = arguments.operands[1];
  if (newName.empty() || newName.find('~') != std::string::npos)
    throw UsageError{"stowtool mv: NEW must be a plain name, not empty and without '~'\n"
                     "Try 'stowtool mv --help'."};
  const int backups = Backups(verb, arguments);
  const std::string leaf = address.Leaf();
  if (leaf == "." || leaf == ".." || newName == "." || newName == "..") {
    ReportMessage(verb, address.Display(), "a directory's \".\" and \"..\" cannot be renamed");
    return kExitFailure;
  }
  Found found;
  auto storage = OpenAtLeaf(verb, address, LeafMust::kExist, found);
  if (!storage) return kExitFailure;
  Address target = address;
  target.components.back() = newName;
  if (Look(*storage, newName).exists) return Failed(verb, target.Display(), EEXIST);
  if (storage->RenameEntry(leaf.c_str(), newName.c_str()) != 0)
    return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  return Save(verb, *storage, address.hostFile, backups);
}

// ---------------------------------------------------------------- ln

int RunLn(const ParsedArguments& arguments) {
  const std::string verb = "ln";
  Address existing = ObjectAddress(verb, arguments.operands[0]);
  Address created = ObjectAddress(verb, arguments.operands[1]);
  if (!SameHostFile(existing.hostFile, created.hostFile))
    throw UsageError{"stowtool ln: both paths must lie in the same storage file\n"
                     "Try 'stowtool ln --help'."};
  const int backups = Backups(verb, arguments);
  Found found;
  auto storage = OpenAtLeaf(verb, existing, LeafMust::kExist, found);
  if (!storage) return kExitFailure;
  if (found.directory) {
    ReportMessage(verb, existing.Display(), "is a directory; directories cannot be linked");
    return kExitFailure;
  }
  if (!EnterAndLook(verb, *storage, created, LeafMust::kNotExist, found)) return kExitFailure;
  // Both parents exist, so the library walks exactly these paths.
  storage->ChangeCurrentDirectory("~");
  if (storage->AddObjectLink(existing.StoragePath().c_str(), created.StoragePath().c_str()) != 0)
    return Failed(verb, created.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  return Save(verb, *storage, existing.hostFile, backups);
}

// ---------------------------------------------------------------- new

int RunNew(const ParsedArguments& arguments) {
  const std::string verb = "new";
  Address address = ParseAddress(verb, arguments.operands[0]);
  if (!address.IsRoot()) throw UsageError{"stowtool new: give a storage FILE, not a path inside it"};
  const int backups = Backups(verb, arguments);
  struct stat info;
  if (::lstat(address.hostFile.c_str(), &info) == 0) return Failed(verb, Printable(address.hostFile), EEXIST);
  auto storage = OpenReporting(verb, address.hostFile, STORAGE_WRITE | STORAGE_CREATE);
  if (!storage) return kExitFailure;
  for (const char* directory : kStandardDirectories) {
    if (storage->MakeDirectory(directory) != 0)
      return Failed(verb, Printable(address.hostFile) + "~" + directory,
                    CodeOr(*storage, STORAGE_ERROR_DENIED));
  }
  return Save(verb, *storage, address.hostFile, backups);
}

}  // namespace stowtool
