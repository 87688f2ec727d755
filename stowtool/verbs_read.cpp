// The reading verbs: info, ls, tree, cat, get, find, stat.
//
// - Each opens the storage read-only (flags 0) and changes no file.
// - Listings read a directory's entries through a handle, in directory order,
//   and each entry's inode by number; an entry or inode that cannot be read
//   is reported and makes the status 1, the rest is still shown.
// - get writes host files only through descriptors relative to the target
//   folder, created O_CREAT | O_EXCL | O_NOFOLLOW: an entry name is never a
//   path, an existing file or symbolic link is never overwritten or followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/json.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

// True only for the exact names "." and ".."; names such as "..." or ".x" count as ordinary
// entries.
bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

// How deep tree and get -r go: far beyond any real storage, well within the
// stack; a chain deeper than this is damage.
constexpr int kMaxDepth = 1000;

// Counts the depth of a recursive walk for as long as it lives.
struct DepthGuard {
  // Raises the walker's own counter on entry; the destructor lowers it again on every way out of
  // the call, including the early return after TooDeep.
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  // Copying is deleted so that no copy can lower the shared counter a second time.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // The outermost call already counts as depth 1, so the walk is refused at the 1001st nested
  // directory.
  bool TooDeep() const { return depth_ > kMaxDepth; }

 private:
  // Refers to a counter owned by the walker, so a guard must not outlive the walker it counts for.
  int& depth_;
};

// What a listing shows of one entry.
struct EntryInfo {
  std::string name;
  bool readable = false;  // the inode could be read
  int code = 0;           // why not
  bool directory = false;
  // These fields are set only when the inode could be read; otherwise they keep their zero
  // defaults.
  uint32_t size = 0;
  uint16_t objectId = 0;
  InodeNumber inode = 0;
  uint16_t links = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
};

// Name, object ID and inode number come from the directory entry itself, so they are filled even
// when the inode read fails. The remaining fields are filled only after ReadInodeOf returns 0; on
// failure `code` keeps that nonzero result and `readable` stays false.
EntryInfo Describe(UI_STORAGE& storage, const Entry& entry) {
  EntryInfo info;
  info.name = entry.name;
  info.objectId = entry.raw.objectId;
  info.inode = entry.raw.inodeNumber;
  Inode inode;
  info.code = ReadInodeOf(storage, entry.raw.inodeNumber, inode);
  if (info.code != 0) return info;
  info.readable = true;
  info.directory = inode.IsDirectory();
  info.size = inode.size;
  info.links = LinkCount(inode.links);
  info.created = inode.createdTime;
  info.modified = inode.modifiedTime;
  return info;
}

// Every record gets name, type, objectId and inode, since these come from the entry. Size, links
// and times follow only for a readable inode; otherwise the error text and its code take their
// place, and the type is "unknown".
void JsonEntry(JsonWriter& json, const EntryInfo& info) {
  json.BeginObject().Key("name").String(info.name);
  json.Key("type").String(!info.readable ? "unknown" : info.directory ? "directory" : "object");
  json.Key("objectId").Number(info.objectId).Key("inode").Number(info.inode);
  if (info.readable) {
    json.Key("size").Number(info.size).Key("links").Number(info.links);
    json.Key("created").String(IsoTime(info.created)).Key("modified").String(IsoTime(info.modified));
  } else {
    json.Key("error").String(StorageErrorText(info.code)).Key("errorCode").Number(info.code);
  }
  json.EndObject();
}

// The fixed columns are formatted into the buffer and the name is appended as a string, so a long
// name is never cut at 160 bytes. An unreadable inode shows "?" for type, size, links and time,
// but still shows its ID and inode number.
std::string LongLine(const EntryInfo& info) {
  char line[160];
  if (info.readable) {
    std::snprintf(line, sizeof line, "%c %10u %5u %6u %5u  %s  ", info.directory ? 'd' : '-',
                  info.size, info.objectId, info.inode, info.links, IsoTime(info.modified).c_str());
  } else {
    std::snprintf(line, sizeof line, "? %10s %5u %6u %5s  %-20s  ", "?", info.objectId, info.inode,
                  "?", "?");
  }
  return line + Printable(info.name) + "\n";
}

// Column widths match LongLine's formats: a 1-character type, then 10, 5, 6 and 5 wide columns and
// the time.
const char kLongHeader[] = "T       SIZE    ID  INODE LINKS  MODIFIED              NAME\n";

// A reading verb's storage and the target its address names.
struct Opened {
  std::unique_ptr<UI_STORAGE> storage;
  // cat and get resolve one address after another into this field and reset it to Target{} after
  // each one, so the previous handle is closed before the next Resolve.
  Target target;
  ~Opened() { target = Target{}; }  // handles close before the storage
};

// Opens the storage read-only and resolves the address; reports failures.
bool OpenTarget(const std::string& verb, const Address& address, Opened& opened) {
  // Flags 0 open read-only. A null result has already been reported.
  opened.storage = OpenReporting(verb, address.hostFile, 0);
  if (!opened.storage) return false;
  std::string subject;
  // On failure Resolve fills `subject` with what the error should name, and that is reported
  // instead of the whole address.
  int code = Resolve(*opened.storage, address, 0, opened.target, subject);
  if (code != 0) {
    ReportError(verb, subject, code);
    return false;
  }
  return true;
}

// The name an address shows for its target.
std::string TargetName(const Address& address) { return address.IsRoot() ? "~" : address.Leaf(); }

}  // namespace

// ---------------------------------------------------------------- info

int RunInfo(const ParsedArguments& arguments) {
  // info takes only a bare storage file; an address with a path inside it is a usage error.
  Address address = ParseAddress("info", arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage("info", "give a storage FILE, not a path inside it");
  auto storage = OpenReporting("info", address.hostFile, 0);
  if (!storage) return kExitFailure;
  UI_STORAGE& s = *storage;

  const StorageStatistics statistics = *s.Statistics();
  // Opening raised the count in memory only; show the one the file holds.
  const auto openCount = static_cast<uint16_t>(statistics.openCount - 1);
  // The format version is stored as major times 100 plus minor; see versionText below.
  const uint16_t version = s.FormatVersion();
  // Integer division, so a trailing partial block is not counted: 10000 bytes with 4096-byte
  // blocks gives 2.
  const uint32_t blocks = statistics.size / storage::kBlockSize;

  // The free-block list: every list block is free, and so is every block its
  // entries name. A list that leaves the file or comes back on itself is cut.
  uint32_t freeBlocks = 0;
  bool freeListDamaged = false;
  // Marks list blocks already visited, indexed by block number. The `block >= blocks` test runs
  // first, so only in-file numbers index it.
  std::vector<bool> seen(storage::kMaxBlocks, false);
  // Block 0 ends the list, so a zero head means an empty list and 0 free blocks.
  for (BlockNumber block = s.header->freeBlockHead; block != 0;) {
    if (block >= blocks || seen[block]) {
      freeListDamaged = true;
      break;
    }
    seen[block] = true;
    // A block that cannot be fetched ends the walk and marks the list damaged. The storage's error
    // field is reset to 0 before the walk stops.
    uint8_t* buffer = s.GetBlock(block);
    if (buffer == nullptr) {
      s.error = 0;
      freeListDamaged = true;
      break;
    }
    // The list is decoded into a copy before the buffer is released, so its entries and next link
    // stay usable afterwards.
    FreeListBlock list = FreeListBlock::Decode(buffer);
    s.ReleaseBlock(buffer);
    // The list block itself is free, plus each nonzero entry: a list block with 3 nonzero entries
    // adds 4.
    ++freeBlocks;
    for (BlockNumber entry : list.entries)
      if (entry != 0) ++freeBlocks;
    block = list.next;
  }

  // Inodes of the inode blocks the file holds: free ones have no links.
  uint32_t inodesInUse = 0;
  uint32_t inodesFree = 0;
  // The inode table is walked in three ranges. A direct block whose slot is 0 is skipped as a
  // hole. Once the indirect or double indirect range has no pointer, no later block can exist, so
  // the loop stops.
  for (uint32_t block = 0; block < storage::kInodeBlocksEnd; ++block) {
    if (block < storage::kDirectInodeBlocks && s.header->inodeTable[block] == 0) continue;
    if (block >= storage::kDirectInodeBlocks && block < storage::kIndirectInodeBlocksEnd &&
        s.header->inodeTableIndirect == 0)
      break;
    if (block >= storage::kIndirectInodeBlocksEnd && s.header->inodeTableDoubleIndirect == 0) break;
    for (uint32_t i = 0; i < storage::kInodesPerBlock; ++i) {
      Inode inode;
      // With N inodes per block, slot i of block b is inode b*N+i. The first inode that cannot be
      // read ends that block.
      if (ReadInodeOf(s, block * storage::kInodesPerBlock + i, inode) != 0) break;  // not made
      // The raw links field is tested, so any nonzero value, directory flag included, counts as in
      // use.
      if (inode.links != 0)
        ++inodesInUse;
      else
        ++inodesFree;
    }
  }

  // 102 gives "1.2". The minor part is not padded, so 110 gives "1.10".
  const std::string versionText = std::to_string(version / 100) + "." + std::to_string(version % 100);
  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    // JSON gets the host file name as given; the text form passes it through Printable.
    json.BeginObject().Key("file").String(address.hostFile).Key("formatVersion").String(versionText);
    json.Key("created").String(IsoTime(statistics.createdTime));
    json.Key("modified").String(IsoTime(statistics.modifiedTime));
    json.Key("openCount").Number(openCount).Key("fileSize").Number(statistics.size);
    json.Key("blocks").Number(blocks).Key("freeBlocks").Number(freeBlocks);
    json.Key("freeListDamaged").Bool(freeListDamaged);
    json.Key("inodesInUse").Number(inodesInUse).Key("inodesFree").Number(inodesFree);
    json.EndObject();
    out = json.Text();
  } else {
    out = "file:           " + Printable(address.hostFile) + "\n" +
          "format version: " + versionText + "\n" +
          "created:        " + IsoTime(statistics.createdTime) + "\n" +
          "modified:       " + IsoTime(statistics.modifiedTime) + "\n" +
          "open count:     " + std::to_string(openCount) + "\n" +
          "file size:      " + std::to_string(statistics.size) + " bytes\n" +
          "blocks:         " + std::to_string(blocks) + "\n" +
          "free blocks:    " + std::to_string(freeBlocks) +
          (freeListDamaged ? " (the free-block list is damaged; run stowtool check)" : "") + "\n" +
          "inodes in use:  " + std::to_string(inodesInUse) + "\n" +
          "inodes free:    " + std::to_string(inodesFree) + "\n";
  }
  // An output failure returns at once with OutputFailed's status, ahead of any damage status.
  if (!Print(out)) return OutputFailed("info");
  // A damaged free list makes the status 1 even though the full report was printed.
  return freeListDamaged ? kExitFailure : kExitOk;
}

// ---------------------------------------------------------------- ls

int RunLs(const ParsedArguments& arguments) {
  Address address = ParseAddress("ls", arguments.operands[0]);
  const bool longForm = arguments.Has("l");
  const bool all = arguments.Has("all");
  const bool asJson = arguments.Has("json");
  Opened opened;
  // OpenTarget has already reported why the storage or address failed.
  if (!OpenTarget("ls", address, opened)) return kExitFailure;
  UI_STORAGE& s = *opened.storage;

  std::vector<EntryInfo> shown;
  int status = kExitOk;
  // A directory lists its entries; an object lists one line for itself.
  if (opened.target.directory) {
    std::vector<Entry> entries;
    // The read's result is checked after the loop, so entries read before a failure are still
    // shown.
    int code = ReadDirectory(*opened.target.handle, entries);
    for (const Entry& entry : entries) {
      if (!all && IsDotEntry(entry.name)) continue;
      // Inodes are read only for -l or --json. A plain listing takes names from the entries alone,
      // so an unreadable inode does not fail plain ls. EntryInfo{entry.name} sets only the name.
      shown.push_back(longForm || asJson ? Describe(s, entry) : EntryInfo{entry.name});
      // The test is limited to -l and --json because plain entries are never marked readable.
      if (!shown.back().readable && (longForm || asJson)) {
        ReportError("ls", address.Display() + "~" + Printable(entry.name), shown.back().code);
        status = kExitFailure;
      }
    }
    if (code != 0) {
      ReportError("ls", address.Display(), code);
      status = kExitFailure;
    }
  } else {
    // An object's details come from its open handle, not from a separate inode read, so it is
    // always marked readable.
    const ObjectStatistics statistics = *opened.target.handle->Statistics();
    EntryInfo info;
    info.name = TargetName(address);
    info.readable = true;
    info.size = statistics.size;
    info.objectId = opened.target.handle->objectId;
    info.inode = statistics.inodeNumber;
    info.links = LinkCount(statistics.links);
    info.created = statistics.createdTime;
    info.modified = statistics.modifiedTime;
    shown.push_back(info);
  }

  std::string out;
  if (asJson) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile);
    json.Key("path").String(address.StoragePath());
    json.Key("type").String(opened.target.directory ? "directory" : "object");
    json.Key("entries").BeginArray();
    for (const EntryInfo& info : shown) JsonEntry(json, info);
    json.EndArray().EndObject();
    out = json.Text();
  } else {
    // The header is printed only when there is a line under it; an empty directory in long form
    // prints nothing.
    if (longForm && !shown.empty()) out = kLongHeader;
    for (const EntryInfo& info : shown) out += longForm ? LongLine(info) : Printable(info.name) + "\n";
  }
  if (!Print(out)) return OutputFailed("ls");
  // Status is 1 when any entry or the directory read failed, even though the listing was printed.
  return status;
}

// ---------------------------------------------------------------- tree

namespace {

// State of one tree walk. Output builds up in `text` or `json` as Directory recurses. `visited`
// holds directory inodes already shown, so a repeated or looping directory is descended only once.
// `depth` is shared with DepthGuard.
struct TreeWalk {
  UI_STORAGE& storage;
  bool asJson;
  std::string text;
  JsonWriter json;
  // RunTree inserts the top directory before the first call, so an entry leading back to it counts
  // as a repeat.
  std::set<InodeNumber> visited;  // directories shown
  int status = kExitOk;
  int depth = 0;

  // Lists the directory `handle` (display name `where`), its subdirectories
  // below each entry.
  void Directory(UI_STORAGE_ITEM& handle, const std::string& where, const std::string& indent) {
    DepthGuard guard(depth);
    if (guard.TooDeep()) {
      ReportMessage("tree", where, "more than " + std::to_string(kMaxDepth) + " directories deep; not shown");
      status = kExitFailure;
      return;
    }
    // A failed read is reported, but any entries read before the failure are still walked.
    std::vector<Entry> entries;
    int code = ReadDirectory(handle, entries);
    if (code != 0) {
      ReportError("tree", where, code);
      status = kExitFailure;
    }
    // Entries are collected first so that `last` is judged among shown entries only, ignoring "."
    // and "..".
    std::vector<const Entry*> children;
    for (const Entry& entry : entries)
      if (!IsDotEntry(entry.name)) children.push_back(&entry);
    for (size_t i = 0; i < children.size(); ++i) {
      const Entry& entry = *children[i];
      // The last child gets "`-- " and passes blank indentation down; the others get "|-- " and
      // pass "|   ".
      const bool last = i + 1 == children.size();
      const std::string path = where + "~" + Printable(entry.name);
      EntryInfo info = Describe(storage, entry);
      if (!info.readable) {
        ReportError("tree", path, info.code);
        status = kExitFailure;
      }
      // An unreadable entry is never a directory here, because `directory` stays false when the
      // inode read fails.
      bool again = info.directory && visited.count(info.inode) != 0;
      if (again) {
        ReportMessage("tree", path,
                      "directory inode " + std::to_string(info.inode) +
                          " is reached twice; shown once (run stowtool check)");
        status = kExitFailure;
      }
      // `child` stays null for objects, unreadable entries, repeats and failed attaches; null
      // means no descent.
      std::unique_ptr<UI_STORAGE_ITEM> child;
      if (info.directory && !again) {
        // Inserted before the attach, so even a directory that fails to attach is treated as
        // shown.
        visited.insert(info.inode);
        code = AttachEntry(storage, entry.raw, child);
        if (code != 0) {
          ReportError("tree", path, code);
          status = kExitFailure;
        }
      }
      // In JSON, a subdirectory's children nest as an "entries" array inside its own object. The
      // indent argument is unused there.
      if (asJson) {
        json.BeginObject().Key("name").String(entry.name);
        json.Key("type").String(!info.readable ? "unknown" : info.directory ? "directory" : "object");
        json.Key("inode").Number(info.inode).Key("objectId").Number(info.objectId);
        if (info.readable && !info.directory) json.Key("size").Number(info.size);
        if (child) {
          json.Key("entries").BeginArray();
          Directory(*child, path, "");
          json.EndArray();
        }
        json.EndObject();
      } else {
        // For example "|-- docs/" for a directory or "`-- a (?)" for an unreadable last entry.
        // Names pass through Printable.
        text += indent + (last ? "`-- " : "|-- ") + Printable(entry.name) +
                (info.directory ? "/" : info.readable ? "" : " (?)") + "\n";
        if (child) Directory(*child, path, indent + (last ? "    " : "|   "));
      }
    }
  }
};

}  // namespace

int RunTree(const ParsedArguments& arguments) {
  Address address = ParseAddress("tree", arguments.operands[0]);
  Opened opened;
  if (!OpenTarget("tree", address, opened)) return kExitFailure;
  UI_STORAGE_ITEM& top = *opened.target.handle;
  // Aggregate initialization in field order: storage, asJson, text, json, visited, status, depth.
  TreeWalk walk{*opened.storage, arguments.Has("json"), "", JsonWriter(), {}, kExitOk, 0};
  const ObjectStatistics statistics = *top.Statistics();
  if (walk.asJson) {
    walk.json.BeginObject().Key("file").String(address.hostFile);
    walk.json.Key("path").String(address.StoragePath());
    // The target itself becomes the "tree" object; its entries, or for an object its size, are
    // added below.
    walk.json.Key("tree").BeginObject().Key("name").String(TargetName(address));
    walk.json.Key("type").String(opened.target.directory ? "directory" : "object");
    walk.json.Key("inode").Number(statistics.inodeNumber).Key("objectId").Number(top.objectId);
  } else {
    // The top line is the address; a directory other than the root gets a trailing "/".
    walk.text = address.Display() + (opened.target.directory && !address.IsRoot() ? "/" : "") + "\n";
  }
  if (opened.target.directory) {
    walk.visited.insert(statistics.inodeNumber);
    if (walk.asJson) walk.json.Key("entries").BeginArray();
    walk.Directory(top, address.Display(), "");
    if (walk.asJson) walk.json.EndArray();
  } else if (walk.asJson) {
    walk.json.Key("size").Number(statistics.size);
  }
  // Closes the "tree" object and then the outer object.
  if (walk.asJson) walk.json.EndObject().EndObject();
  if (!Print(walk.asJson ? walk.json.Text() : walk.text)) return OutputFailed("tree");
  return walk.status;
}

// ---------------------------------------------------------------- cat

int RunCat(const ParsedArguments& arguments) {
  // Each operand is handled separately with its own storage; a failing operand sets status 1 and
  // the rest still run.
  int status = kExitOk;
  for (const std::string& operand : arguments.operands) {
    Address pattern = ParseAddress("cat", operand);
    Opened opened;
    opened.storage = OpenReporting("cat", pattern.hostFile, 0);
    std::vector<Address> addresses;
    // Expanding turns a pattern into the addresses it matches; failures are reported by the called
    // functions.
    if (!opened.storage || !ExpandReporting("cat", *opened.storage, pattern, addresses)) {
      status = kExitFailure;
      continue;
    }
    for (const Address& address : addresses) {
      std::string subject;
      int code = Resolve(*opened.storage, address, 0, opened.target, subject);
      // A directory resolves but cannot be printed, so it is reported as EISDIR.
      if (code == 0 && opened.target.directory) code = EISDIR;
      if (code != 0) {
        ReportError("cat", subject, code);
        status = kExitFailure;
        continue;
      }
      // Chunks are streamed straight to standard output. A false return from WriteAll surfaces as
      // kSinkFailed.
      code = ReadObject(*opened.target.handle, [](const uint8_t* bytes, size_t count) {
        return WriteAll(STDOUT_FILENO, bytes, count);
      });
      // The handle is closed before the next address is resolved, whatever the result.
      opened.target = Target{};
      // An output failure ends cat at once; later addresses and operands are not written.
      if (code == kSinkFailed) return OutputFailed("cat");
      if (code != 0) {
        ReportError("cat", address.Display(), code);
        status = kExitFailure;
      }
    }
  }
  return status;
}

// ---------------------------------------------------------------- get

namespace {

// A name no entry of a folder bears, for a file that is renamed into place.
int CreateTemporary(int folder, std::string& name) {
  // The counter is shared by every call in the process, and the process ID is part of the name,
  // e.g. ".stowtool-4242-0", then "-1".
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".stowtool-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL makes an existing name fail with EEXIST, and then the next counter value is tried.
    // Any other failure returns -1 at once with errno kept.
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // After 100 names in a row were taken, the caller sees EEXIST.
  errno = EEXIST;
  return -1;
}

// Copy state for one storage: the --force flag, the directory inodes already copied, the worst
// status so far, and the recursion depth for DepthGuard.
struct Copier {
  UI_STORAGE& storage;
  bool force = false;
  std::set<InodeNumber> visited;
  int status = kExitOk;
  int depth = 0;

  // std::max keeps any status already higher than kExitFailure.
  void Fail(const std::string& subject, int code) {
    ReportError("get", subject, code);
    status = std::max(status, kExitFailure);
  }

  // Copies an object into the host file `name` in folder `folder`: a new
  // file, or with --force a file renamed over the old name (which replaces a
  // symbolic link itself, never its target). A file left incomplete by a
  // failure is removed again.
  void Object(UI_STORAGE_ITEM& item, int folder, const std::string& name, const std::string& where,
              const std::string& hostShown) {
    // --force over a device, pipe or socket writes into it (renaming a file
    // over it would replace the node itself); over a folder it fails.
    bool into = false;
    // The name is examined without following a link. Regular files and links take the rename path,
    // other non-folders are written into, and a folder is refused. A missing name also takes the
    // rename path.
    if (force) {
      struct stat info;
      if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode) &&
          !S_ISLNK(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
          Fail(hostShown, EISDIR);
          return;
        }
        into = true;
      }
    }
    std::string temporary;
    // Three ways to open. "into" opens the existing node without creating it. --force writes a
    // fresh temporary name. Otherwise the target name is created exclusively, so an existing file
    // fails with EEXIST.
    int fd = into    ? ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
             : force ? CreateTemporary(folder, temporary)
                     : ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The name that is renamed into place on success or unlinked on failure.
    const std::string& written = force && !into ? temporary : name;
    if (fd < 0) {
      if (errno == ENOENT) {
        ReportMessage("get", hostShown, "its folder does not exist");
        status = std::max(status, kExitFailure);
      } else {
        Fail(hostShown, errno);
      }
      return;
    }
    int hostError = 0;
    // errno is saved at the moment WriteAll fails, before later calls can change it.
    int code = ReadObject(item, [&](const uint8_t* bytes, size_t count) {
      if (WriteAll(fd, bytes, count)) return true;
      hostError = errno;
      return false;
    });
    // A close error on an otherwise complete copy counts as a host write failure.
    if (::close(fd) != 0 && code == 0) {
      hostError = errno;
      code = kSinkFailed;
    }
    // The rename happens only after a complete copy and a successful close, so the old file stays
    // in place until the new one is whole.
    if (code == 0 && force && !into && ::renameat(folder, written.c_str(), folder, name.c_str()) != 0) {
      hostError = errno;
      code = kSinkFailed;
    }
    if (code == 0) return;
    // A node written into is never unlinked, since it existed before; a temporary or newly created
    // file is removed.
    if (!into) ::unlinkat(folder, written.c_str(), 0);
    // A host failure sets kExitOutput, which makes RunGet stop; a storage read failure is reported
    // against the storage path.
    if (code == kSinkFailed) {
      ReportError("get", hostShown, hostError);
      status = kExitOutput;
    } else {
      Fail(where, code);
    }
  }

  // Copies the entries of directory `handle` into the open host folder.
  void Directory(UI_STORAGE_ITEM& handle, int folder, const std::string& where,
                 const std::string& hostShown) {
    // Same depth limit as tree; a deeper directory is reported and its contents are not copied.
    DepthGuard guard(depth);
    if (guard.TooDeep()) {
      ReportMessage("get", where, "more than " + std::to_string(kMaxDepth) + " directories deep; not copied");
      status = std::max(status, kExitFailure);
      return;
    }
    std::vector<Entry> entries;
    // A failed read is reported, and any entries read before it are still copied.
    int code = ReadDirectory(handle, entries);
    if (code != 0) Fail(where, code);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      // A directory's own first two entries.
      if ((i == 0 && entry.name == ".") || (i == 1 && entry.name == "..")) continue;
      const std::string path = where + "~" + DisplayName(entry.name);
      if (!SafeHostName(entry.name)) {
        ReportMessage("get", path, "name is not safe as a host file name; refused and skipped");
        status = std::max(status, kExitFailure);
        continue;
      }
      const std::string hostPath = hostShown + "/" + Printable(entry.name);
      Inode inode;
      // The inode is read first to choose between copying a folder and copying an object.
      code = ReadInodeOf(storage, entry.raw.inodeNumber, inode);
      if (code != 0) {
        Fail(path, code);
        continue;
      }
      std::unique_ptr<UI_STORAGE_ITEM> item;
      if (inode.IsDirectory()) {
        // insert returns false when the inode is already present, so a second path to the same
        // directory is skipped.
        if (!visited.insert(entry.raw.inodeNumber).second) {
          ReportMessage("get", path, "directory reached twice (run stowtool check); skipped");
          status = std::max(status, kExitFailure);
          continue;
        }
        // The host folder is made before the entry is attached; a failure there has already been
        // reported.
        int sub = MakeFolder(folder, entry.name, hostPath);
        if (sub < 0) continue;
        code = AttachEntry(storage, entry.raw, item);
        if (code != 0)
          Fail(path, code);
        else
          Directory(*item, sub, path, hostPath);
        ::close(sub);
      } else {
        code = AttachEntry(storage, entry.raw, item);
        if (code != 0)
          Fail(path, code);
        else
          Object(*item, folder, entry.name, path, hostPath);
      }
    }
  }

  // Makes (or reuses) a real folder, never through a symbolic link; its
  // descriptor, or -1 after a report.
  int MakeFolder(int parent, const std::string& name, const std::string& hostShown) {
    // EEXIST is accepted so an existing folder is reused and the copy merges into it. The
    // following open with O_DIRECTORY and O_NOFOLLOW rejects a link or a non-folder at that name.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == ENOENT) {
        ReportMessage("get", hostShown, "its parent folder does not exist");
        status = std::max(status, kExitFailure);
      } else {
        Fail(hostShown, errno);
      }
      return -1;
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link makes O_NOFOLLOW fail with ELOOP, which is reported as ENOTDIR.
    if (fd < 0) Fail(hostShown, errno == ELOOP ? ENOTDIR : errno);
    return fd;
  }
};

// The file name of a host path without its extension: the default folder
// for a copy of a whole storage.
std::string Stem(const std::string& hostFile) {
  // "dir/backup.stow" gives "backup", "a.b.c" gives "a.b", and ".hidden" stays ".hidden" because a
  // dot at position 0 is kept.
  size_t slash = hostFile.rfind('/');
  std::string name = slash == std::string::npos ? hostFile : hostFile.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// True when `path` is a real folder (a symbolic link to one does not count).
bool IsFolder(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a link to a folder is not counted as a folder.
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Opens a real folder, reporting a failure; -1 then.
int OpenFolder(const std::string& path) {
  // O_NOFOLLOW makes a link fail with ELOOP, reported as ENOTDIR.
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT)
      ReportMessage("get", Printable(path), "no such folder");
    else
      ReportError("get", Printable(path), errno == ELOOP ? ENOTDIR : errno);
  }
  return folder;
}

// Splits a host path into its folder ("." when none) and its last name.
void SplitHostPath(const std::string& path, std::string& folder, std::string& name) {
  // "out/a" gives "out" and "a"; "/a" gives "/" and "a"; "a" gives "." and "a"; "out/" gives "out"
  // and an empty name.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Copies one entry (an object, or a directory with -r) to `hostPath`: into
// it when it is a folder (`intoFolder`), else to that name.
void GetOne(Copier& copier, bool recursive, const Address& address, Target& target,
            const std::string& hostPath, bool intoFolder) {
  const std::string display = address.Display();
  // "-" means standard output, which accepts only an object.
  if (hostPath == "-") {
    if (target.directory) {
      ReportMessage("get", display, "is a directory; only objects can be written to standard output");
      copier.status = std::max(copier.status, kExitFailure);
      return;
    }
    int code = ReadObject(*target.handle, [](const uint8_t* bytes, size_t count) {
      return WriteAll(STDOUT_FILENO, bytes, count);
    });
    if (code == kSinkFailed) {
      OutputFailed("get");
      copier.status = kExitOutput;
    } else if (code != 0) {
      copier.Fail(display, code);
    }
    return;
  }
  std::string folderPath;
  std::string name;
  // Copying into a folder takes the entry's own last name, or for a whole storage the stem of its
  // file name.
  if (intoFolder) {
    folderPath = hostPath;
    name = address.IsRoot() ? Stem(address.hostFile) : address.Leaf();
    if (!SafeHostName(name)) {
      ReportMessage("get", display, "the name is not safe as a host file name; give HOSTPATH");
      copier.status = std::max(copier.status, kExitFailure);
      return;
    }
  } else {
    std::string path = hostPath;
    // A directory's copy is the folder named: "out/" is "out".
    while (target.directory && path.size() > 1 && path.back() == '/') path.pop_back();
    SplitHostPath(path, folderPath, name);
    if (name.empty()) {  // "newdir/": a folder that does not exist
      ReportMessage("get", Printable(hostPath), "no such folder");
      copier.status = std::max(copier.status, kExitFailure);
      return;
    }
  }
  // Checked after the name so that a bad HOSTPATH is reported first.
  if (target.directory && !recursive) {
    ReportMessage("get", display, "is a directory (use get -r to copy it)");
    copier.status = std::max(copier.status, kExitFailure);
    return;
  }
  // The folder part must already exist as a real folder; only the final folder of a directory copy
  // is made.
  if (!IsFolder(folderPath) && folderPath != "/") {
    ReportMessage("get", Printable(folderPath) + "/", "no such folder");
    copier.status = std::max(copier.status, kExitFailure);
    return;
  }
  int folder = OpenFolder(folderPath);
  if (folder < 0) {
    copier.status = std::max(copier.status, kExitFailure);
    return;
  }
  // The host name shown in reports. Into folder "out" with name "a" gives "out/a"; with folder "."
  // it is just "a"; otherwise it is the HOSTPATH as given.
  std::string shown = Printable(name);
  if (!intoFolder)
    shown = Printable(hostPath);
  else if (folderPath != ".")
    shown = Printable(folderPath) + (folderPath.back() == '/' ? "" : "/") + shown;
  if (!target.directory) {
    copier.Object(*target.handle, folder, name, display, shown);
  } else {
    int sub = copier.MakeFolder(folder, name, shown);
    if (sub >= 0) {
      // The top directory is marked copied, so an entry leading back to it is skipped as a repeat.
      copier.visited.insert(target.handle->Statistics()->inodeNumber);
      copier.Directory(*target.handle, sub, display, shown);
      ::close(sub);
    }
  }
  ::close(folder);
}

}  // namespace

int RunGet(const ParsedArguments& arguments) {
  const bool recursive = arguments.Has("recursive");
  // With more than one operand, the last one is HOSTPATH; with one operand, HOSTPATH stays empty
  // and copies go into ".".
  std::vector<std::string> sources = arguments.operands;
  std::string hostPath;
  if (sources.size() > 1) {
    hostPath = sources.back();
    sources.pop_back();
    if (hostPath.empty()) ThrowUsage("get", "HOSTPATH is empty");
  }
  std::vector<Address> patterns;
  for (const std::string& source : sources) patterns.push_back(ParseAddress("get", source));
  // Several sources go into a folder (or to standard output).
  const bool hostIsFolder = !hostPath.empty() && hostPath != "-" && IsFolder(hostPath);
  // Several entries means more than one source or any wildcard pattern. It can only go from false
  // to true, also across patterns below.
  bool several = sources.size() > 1;
  for (const Address& pattern : patterns) several = several || IsPattern(pattern);
  // Several sources need an existing folder or "-" as HOSTPATH; nothing is copied otherwise.
  if (sources.size() > 1 && !hostIsFolder && hostPath != "-") {
    ReportMessage("get", Printable(hostPath), "no such folder (several entries are copied into a folder)");
    return kExitFailure;
  }

  int status = kExitOk;
  for (const Address& pattern : patterns) {
    Opened opened;
    opened.storage = OpenReporting("get", pattern.hostFile, 0);
    std::vector<Address> addresses;
    if (!opened.storage || !ExpandReporting("get", *opened.storage, pattern, addresses)) {
      status = std::max(status, kExitFailure);
      continue;
    }
    several = several || addresses.size() > 1;
    // A single pattern that expands to several entries while HOSTPATH is not a folder skips that
    // storage and continues with the next pattern.
    if (addresses.size() > 1 && !hostPath.empty() && !hostIsFolder && hostPath != "-") {
      ReportMessage("get", Printable(hostPath), "no such folder (several entries are copied into a folder)");
      status = std::max(status, kExitFailure);
      continue;
    }
    // A new Copier for each storage; its worst status is merged into `status` after the storage's
    // addresses.
    Copier copier{*opened.storage, arguments.Has("force"), {}, kExitOk, 0};
    for (const Address& address : addresses) {
      std::string subject;
      int code = Resolve(*opened.storage, address, 0, opened.target, subject);
      if (code != 0) {
        copier.Fail(subject, code);
        continue;
      }
      // A single directory's entries go into HOSTPATH itself (made when
      // missing); several entries, and an object given a folder, go into it.
      const bool intoFolder = hostPath.empty() || (hostIsFolder && (several || !opened.target.directory));
      GetOne(copier, recursive, address, opened.target, hostPath.empty() ? "." : hostPath, intoFolder);
      opened.target = Target{};
      // Repeat detection is per address, so the same directory named twice is copied twice.
      copier.visited.clear();
      // A host write failure stops get entirely, with no further addresses or storages.
      if (copier.status == kExitOutput) return kExitOutput;
    }
    status = std::max(status, copier.status);
  }
  return status;
}

// ---------------------------------------------------------------- find

int RunFind(const ParsedArguments& arguments) {
  const bool byId = arguments.Has("id");
  // --id takes only the directory operand; a name search takes the directory and PATTERN.
  if (arguments.operands.size() != (byId ? 1u : 2u))
    ThrowUsage("find", byId ? "with --id N give only FILE[~DIR]" : "give FILE[~DIR] and PATTERN");
  // The ID range 0..65535 matches the 16-bit objectId it is compared with.
  const long id = byId ? ParseNumber("find", "--id", arguments.Value("id"), 0, 65535) : 0;
  Address address = ParseAddress("find", arguments.operands[0]);
  const std::string pattern = byId ? "" : arguments.operands[1];
  Opened opened;
  if (!OpenTarget("find", address, opened)) return kExitFailure;
  // find searches only the direct entries of a directory, without descending.
  if (!opened.target.directory) {
    ReportError("find", address.Display(), ENOTDIR);
    return kExitFailure;
  }
  std::vector<Entry> entries;
  int code = ReadDirectory(*opened.target.handle, entries);
  int status = kExitOk;
  if (code != 0) {
    ReportError("find", address.Display(), code);
    status = kExitFailure;
  }
  std::vector<const Entry*> matches;
  for (const Entry& entry : entries) {
    // "." and ".." are not filtered out, so they appear when they match. The name test uses the
    // entry's raw name.
    bool match = byId ? entry.raw.objectId == id : MatchWildcard(pattern.c_str(), entry.raw.name) != 0;
    if (match) matches.push_back(&entry);
  }

  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
    if (byId)
      json.Key("id").Number(id);
    else
      json.Key("pattern").String(pattern);
    json.Key("matches").BeginArray();
    for (const Entry* entry : matches) {
      json.BeginObject().Key("name").String(entry->name).Key("objectId").Number(entry->raw.objectId);
      json.Key("inode").Number(entry->raw.inodeNumber).EndObject();
    }
    json.EndArray().EndObject();
    out = json.Text();
  } else {
    for (const Entry* entry : matches) out += Printable(entry->name) + "\n";
  }
  if (!Print(out)) return OutputFailed("find");
  // Status is 1 only when the directory read failed; matches found before the failure are still
  // printed.
  return status;
}

// ---------------------------------------------------------------- stat

int RunStat(const ParsedArguments& arguments) {
  Address address = ParseAddress("stat", arguments.operands[0]);
  Opened opened;
  if (!OpenTarget("stat", address, opened)) return kExitFailure;
  UI_STORAGE_ITEM& item = *opened.target.handle;
  const ObjectStatistics statistics = *item.Statistics();
  // The directory flag is carried as a bit of the links field.
  const bool directory = (statistics.links & storage::kDirectoryLink) != 0;
  const std::string name = TargetName(address);
  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
    json.Key("name").String(name).Key("type").String(directory ? "directory" : "object");
    json.Key("size").Number(statistics.size).Key("objectId").Number(item.objectId);
    json.Key("inode").Number(statistics.inodeNumber).Key("links").Number(LinkCount(statistics.links));
    json.Key("created").String(IsoTime(statistics.createdTime));
    json.Key("modified").String(IsoTime(statistics.modifiedTime));
    // The two extra words are printed as raw numbers.
    json.Key("extraWord1").Number(statistics.extraWord1).Key("extraWord2").Number(statistics.extraWord2);
    json.EndObject();
    out = json.Text();
  } else {
    out = "path:        " + address.Display() + "\n" +
          "type:        " + (directory ? "directory" : "object") + "\n" +
          "size:        " + std::to_string(statistics.size) + " bytes\n" +
          "object ID:   " + std::to_string(item.objectId) + "\n" +
          "inode:       " + std::to_string(statistics.inodeNumber) + "\n" +
          "links:       " + std::to_string(LinkCount(statistics.links)) + "\n" +
          "created:     " + IsoTime(statistics.createdTime) + "\n" +
          "modified:    " + IsoTime(statistics.modifiedTime) + "\n" +
          "extra words: " + std::to_string(statistics.extraWord1) + " " +
          std::to_string(statistics.extraWord2) + "\n";
  }
  if (!Print(out)) return OutputFailed("stat");
  // Once the output is printed, stat always succeeds.
  return kExitOk;
}

}  // namespace stowtool
