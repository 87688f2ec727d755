// A storage file seen as a POSIX file system: see mount_fs.hpp.
//
// Longer than 600 lines: it holds one function per request of the file
// system, all sharing its lookups and rules of change; what can live apart
// does (save points in mount_saving.cpp, the images view in
// mount_images.cpp).
#include "mount/mount_fs.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/host_file.hpp"
#include "access/messages.hpp"
#include "access/storage_io.hpp"
#include "image/picture.hpp"

namespace stowtool {
namespace {

// Splits "/A/B" into its components; "/" gives none.
std::vector<std::string> Components(const char* path) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

std::string ParentOf(const char* path) {
  std::string text(path);
  size_t last = text.find_last_of('/');
  if (last == std::string::npos || last == 0) return "/";
  return text.substr(0, last);
}

// A whole decimal number in [0, 65535], as the ID attribute holds it; a
// final line break (as `echo` leaves) is allowed.
bool ParseId(const char* value, size_t size, uint16_t& id) {
  if (size > 0 && value[size - 1] == '\n') --size;
  if (size == 0 || size > 5) return false;
  uint32_t number = 0;
  for (size_t i = 0; i < size; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    number = number * 10 + static_cast<uint32_t>(value[i] - '0');
  }
  if (number > 65535) return false;
  id = static_cast<uint16_t>(number);
  return true;
}

}  // namespace

int ErrnoOf(int code) {
  switch (code) {
    case 0:
      return 0;
    case STORAGE_ERROR_NOT_FOUND:
      return ENOENT;
    case STORAGE_ERROR_DENIED:
      return EPERM;
    case STORAGE_ERROR_NO_MEMORY:
      return ENOMEM;
    case STORAGE_ERROR_FULL:
      return ENOSPC;
    case STORAGE_ERROR_NAME_TOO_LONG:
      return ENAMETOOLONG;
    case STORAGE_ERROR_NOT_EMPTY:
      return ENOTEMPTY;
    case STORAGE_ERROR_INVALID:     // an impossible inode number: damage
    case STORAGE_ERROR_BAD_SLOT:
    case STORAGE_ERROR_BAD_BUFFER:
    case STORAGE_ERROR_CACHE_HELD:
    case STORAGE_ERROR_CORRUPT:
    case EBADF:                     // a write the read-only file refused: damage
      return EIO;
    default:
      // Host error numbers pass through; the library's own codes above 1000
      // (a lock held by another writer among them) mean "busy" or "broken".
      if (code > 0 && code < 1000) return code;
      return code == 1009 ? EBUSY : EIO;
  }
}

bool MountedStorage::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

MountedStorage::MountedStorage(std::string hostFile, bool writable, Logger log)
    : hostFile_(std::move(hostFile)), writable_(writable), log_(std::move(log)), owner_(getuid()), group_(getgid()) {}

MountedStorage::~MountedStorage() {
  requestOne_.reset();
  storage_.reset();
}

int MountedStorage::Start(std::string& message) {
  int code = 0;
  if (writable_) {
    storage_ = OpenStorage(hostFile_, STORAGE_WRITE, code);
    int removed = 0;
    if (storage_ && (code = RemoveLeftovers(removed)) != 0) {
      log_(Printable(hostFile_) + ": leftovers of unlinked files could not be removed: " + StorageErrorText(code) +
           " (error " + std::to_string(code) + ")");
      if (storage_->PartialChangeCode() != 0) EndSession("removing leftovers failed half way");
      code = 0;
    }
    if (removed > 0) {
      NoteChange();
      Save();
    }
  } else {
    // Opened once to show that it is a storage, then closed again.
    auto probe = OpenStorage(hostFile_, 0, code);
  }
  if (code != 0) message = StorageErrorText(code) + " (error " + std::to_string(code) + ")";
  return code;
}

// ---------------------------------------------------------------- requests

void MountedStorage::CheckIdentity() {
  struct stat info;
  Identity now;
  if (::stat(hostFile_.c_str(), &info) == 0) {
    now.device = info.st_dev;
    now.inode = info.st_ino;
    now.size = info.st_size;
    now.modified = info.st_mtim;
    now.changed = info.st_ctim;
  }
  if (now == identity_) return;
  identity_ = now;
  requestOne_.reset();  // the file it read is not the one named any more
  ++generation_;
  changedPaths_.insert(changedPaths_.end(), served_.begin(), served_.end());
  served_.clear();
  directories_.clear();
  inodes_.clear();
  verified_.clear();
}

UI_STORAGE* MountedStorage::Storage(int& result) {
  result = 0;
  if (broken_) {
    result = -EIO;
    return nullptr;
  }
  if (writable_) {
    if (!storage_) {
      result = -EIO;
      return nullptr;
    }
    storage_->error = 0;
    return storage_.get();
  }
  if (requestOne_) return requestOne_.get();
  int code = 0;
  requestOne_ = OpenStorage(hostFile_, 0, code);
  requestOpened_ = std::chrono::steady_clock::now();
  if (!requestOne_) {
    log_(Printable(hostFile_) + ": cannot be opened: " + StorageErrorText(code) + " (error " +
         std::to_string(code) + ")");
    result = -ErrnoOf(code);
  }
  return requestOne_.get();
}

void MountedStorage::EndRequest() {
  if (requestOne_ && std::chrono::steady_clock::now() >= ReaderDue()) requestOne_.reset();
}

void MountedStorage::CloseHeldReader() {
  if (std::chrono::steady_clock::now() >= ReaderDue()) requestOne_.reset();
}

std::chrono::steady_clock::time_point MountedStorage::ReaderDue() const {
  return requestOne_ ? requestOpened_ + kReaderHold : std::chrono::steady_clock::time_point::max();
}

int MountedStorage::Failure(const std::string& what, const std::string& path, int code) {
  int number = ErrnoOf(code);
  if (number == EIO || number == ENOMEM)
    log_(Printable(hostFile_) + ":" + Printable(path) + ": " + what + ": " + StorageErrorText(code) + " (error " +
         std::to_string(code) + ")");
  return -number;
}

// ---------------------------------------------------------------- lookups

int MountedStorage::InodeOf(InodeNumber number, Inode& inode) {
  if (!writable_) {
    auto known = inodes_.find(number);
    if (known != inodes_.end()) {
      inode = known->second;
      return 0;
    }
  }
  int result = 0;
  UI_STORAGE* storage = Storage(result);
  if (storage == nullptr) return result;
  int code = ReadInodeOf(*storage, number, inode);
  if (code != 0) return Failure("reading inode " + std::to_string(number), "", code);
  if (!writable_) inodes_[number] = inode;
  return 0;
}

size_t MountedStorage::Directory::Find(std::string_view name) const {
  if (slots_.empty()) return kAbsent;
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) return kAbsent;
    if (children[slots_[at] - 1].name == name) return slots_[at] - 1;
  }
}

void MountedStorage::Directory::Place(uint32_t position) {
  const size_t mask = slots_.size() - 1;
  size_t at = std::hash<std::string_view>{}(children[position].name) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = position + 1;
}

void MountedStorage::Directory::Reserve(size_t count) {
  children.reserve(count);
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  if (size <= slots_.size()) return;
  slots_.assign(size, 0);
  for (uint32_t position = 0; position < children.size(); ++position) Place(position);
}

void MountedStorage::Directory::Add(Child child) {
  if (2 * (children.size() + 1) > slots_.size()) Reserve(2 * (children.size() + 1));
  children.push_back(std::move(child));
  Place(static_cast<uint32_t>(children.size() - 1));
}

int MountedStorage::LoadDirectory(InodeNumber inode, Directory*& directory) {
  auto known = directories_.find(inode);
  if (known != directories_.end()) {
    directory = &known->second;
    return 0;
  }
  Inode stored;
  if (int result = InodeOf(inode, stored)) return result;
  if (!stored.IsDirectory()) return -ENOTDIR;
  int result = 0;
  UI_STORAGE* storage = Storage(result);
  if (storage == nullptr) return result;
  DirectoryEntry self{};
  self.inodeNumber = inode;
  std::unique_ptr<UI_STORAGE_ITEM> handle;
  int code = AttachEntry(*storage, self, handle);
  std::vector<Entry> entries;
  if (code == 0) code = stowtool::ReadDirectory(*handle, entries);
  handle.reset();
  if (code != 0) return Failure("reading directory (inode " + std::to_string(inode) + ")", "", code);

  Directory loaded;
  loaded.Reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string& name = entries[i].name;
    if (i < 2 && name == (i == 0 ? "." : "..")) continue;
    if (!SafeHostName(name)) {
      log_(Printable(hostFile_) + ": directory (inode " + std::to_string(inode) + ") holds the entry \"" +
           Printable(name) + "\", which cannot be a file name here; not shown");
      continue;
    }
    if (loaded.Find(name) != Directory::kAbsent) {
      log_(Printable(hostFile_) + ": directory (inode " + std::to_string(inode) + ") holds \"" + Printable(name) +
           "\" twice; only the first is shown");
      continue;
    }
    loaded.Add({std::move(name), entries[i].raw});
  }
  directory = &(directories_[inode] = std::move(loaded));
  return 0;
}

int MountedStorage::Lookup(const char* path, Node& node) {
  node = Node{};
  if (broken_) return -EIO;
  for (const std::string& component : Components(path)) {
    Directory* directory = nullptr;
    if (int result = LoadDirectory(node.inode, directory)) return result;
    size_t found = directory->Find(component);
    // No entry can bear a name past the format's limit: say so, as host
    // file systems do, rather than "no such file".
    if (found == Directory::kAbsent) return component.size() > storage::kMaxEntryName ? -ENAMETOOLONG : -ENOENT;
    node.parent = node.inode;
    node.entry = directory->children[found].entry;
    node.inode = node.entry.inodeNumber;
    node.root = false;
  }
  return 0;
}

int MountedStorage::LookupParent(const char* path, Node& parent, std::string& leaf) {
  std::vector<std::string> parts = Components(path);
  if (parts.empty()) return -EBUSY;  // the root has no parent
  leaf = parts.back();
  if (int result = Lookup(ParentOf(path).c_str(), parent)) return result;
  Directory* directory = nullptr;
  return LoadDirectory(parent.inode, directory);
}

void MountedStorage::FillListed(const Listed& entry, struct stat* info) const {
  std::memset(info, 0, sizeof *info);
  info->st_ino = static_cast<ino_t>(entry.inode) + 1;
  const bool directory = (entry.links & storage::kDirectoryLink) != 0;
  info->st_mode = directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  if (entry.inode >= ImagesView::kVirtualBase) info->st_mode = S_IFREG | 0444;  // an image's NAME.png
  info->st_nlink = LinkCount(entry.links);
  info->st_uid = owner_;
  info->st_gid = group_;
  info->st_size = entry.size;
  info->st_blksize = 4096;
  info->st_blocks = static_cast<blkcnt_t>((uint64_t{entry.size} + 511) / 512);
  info->st_mtim.tv_sec = entry.modifiedTime;
  info->st_atim.tv_sec = entry.modifiedTime;
  // The format keeps no change time: the later of the two it keeps never
  // falls behind the modification time.
  info->st_ctim.tv_sec = std::max(entry.createdTime, entry.modifiedTime);
}

MountedStorage::Listed MountedStorage::ListedOf(InodeNumber number, const Inode& inode) {
  return Listed{{}, number, true, inode.links, inode.size, inode.createdTime, inode.modifiedTime};
}

void MountedStorage::Fill(InodeNumber number, const Inode& inode, struct stat* info) const {
  FillListed(ListedOf(number, inode), info);
}

int MountedStorage::GetAttr(const char* path, struct stat* info, uint64_t handle) {
  if (!writable_) CheckIdentity();
  InodeNumber number = 0;
  auto open = files_.find(handle);
  if (handle != 0 && open != files_.end() && open->second.kind == OpenFile::Kind::kSnapshot) {
    Fill(open->second.entry.inodeNumber, open->second.inode, info);
    EndRequest();
    return 0;
  }
  if (handle != 0 && open != files_.end() && open->second.kind != OpenFile::Kind::kObject) {
    int result = PngAttr(path, &open->second, info);
    EndRequest();
    return result;
  }
  if (handle != 0 && open != files_.end() && (writable_ || open->second.generation == generation_)) {
    number = open->second.entry.inodeNumber;
  } else {
    Node node;
    int result = Lookup(path, node);
    if (result == -ENOENT && images_) {
      result = PngAttr(path, nullptr, info);
      if (result == 0) Served(path);
      EndRequest();
      return result;
    }
    if (result != 0) {
      EndRequest();
      return result;
    }
    number = node.inode;
  }
  Inode inode;
  int result = InodeOf(number, inode);
  if (result == 0) Fill(number, inode, info);
  if (result == 0) Served(path);
  if (result == 0 && !inode.IsDirectory()) NameShown(number, inode.links, path);
  EndRequest();
  return result;
}

int MountedStorage::ListDirectory(const char* path, std::vector<Listed>& listing) {
  listing.clear();
  if (!writable_) CheckIdentity();
  Node node;
  int result = Lookup(path, node);
  Directory* directory = nullptr;
  if (result == 0) result = LoadDirectory(node.inode, directory);
  if (result != 0) {
    EndRequest();
    return result;
  }
  // Reading inodes below leaves directories_ alone, so `directory` stays valid.
  listing.reserve(directory->children.size() + 2);
  if (!writable_) inodes_.reserve(inodes_.size() + directory->children.size() + 2);
  Inode inode;
  for (const auto& [name, number] : {std::pair<const char*, InodeNumber>{".", node.inode}, {"..", node.parent}}) {
    if ((result = InodeOf(number, inode)) != 0) {
      listing.clear();
      EndRequest();
      return result;
    }
    listing.push_back(ListedOf(number, inode));
    listing.back().name = name;
  }
  for (const Child& child : directory->children) {
    const InodeNumber number = child.entry.inodeNumber;
    if (InodeOf(number, inode) == 0) {
      listing.push_back(ListedOf(number, inode));
    } else {
      listing.push_back(Listed{});  // damaged: the name is still listed
      listing.back().inode = number;
    }
    listing.back().name = child.name;
    if (!writable_) Served((std::strcmp(path, "/") == 0 ? "" : std::string(path)) + "/" + child.name);
    const Listed& shown = listing.back();
    if (writable_ && shown.readable && LinkCount(shown.links) > 1 && (shown.links & storage::kDirectoryLink) == 0)
      NameShown(number, shown.links, (std::strcmp(path, "/") == 0 ? "" : std::string(path)) + "/" + child.name);
    if (images_ && listing.back().readable) {
      AddPngListing(child, *directory, listing);
      if (!writable_ && listing.back().inode >= ImagesView::kVirtualBase)
        Served((std::strcmp(path, "/") == 0 ? "" : std::string(path)) + "/" + listing.back().name);
    }
  }
  Served(path);
  EndRequest();
  return 0;
}

// ---------------------------------------------------------------- files

int MountedStorage::Attach(const DirectoryEntry& entry, bool write, std::unique_ptr<UI_STORAGE_ITEM>& item) {
  int result = 0;
  UI_STORAGE* storage = Storage(result);
  if (storage == nullptr) return result;
  int code = AttachEntry(*storage, entry, item);
  if (code != 0) return Failure("opening inode " + std::to_string(entry.inodeNumber), "", code);
  if (write) item->accessFlags = ITEM_WRITE;
  return 0;
}

int MountedStorage::Open(const char* path, int flags, uint64_t& handle) {
  if (!writable_ && (flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  if (!writable_) {
    // Read-only: the file is served from a copy of the object taken now.
    OpenFile file{path, {}, false, 0, OpenFile::Kind::kSnapshot, {}};
    int result = Snapshot(path, file);
    if (result == -ENOENT && images_) result = OpenPng(path, flags, handle);
    else if (result == 0) {
      handle = nextHandle_++;
      files_[handle] = std::move(file);
      Served(path);
    }
    EndRequest();
    return result;
  }
  Node node;
  int result = Lookup(path, node);
  if (result == -ENOENT && images_) return OpenPng(path, flags, handle);
  Inode inode;
  if (result == 0) result = InodeOf(node.inode, inode);
  if (result == 0 && inode.IsDirectory()) result = -EISDIR;
  if (result == 0) {
    // A block map with holes inside the size (only damage makes them) would
    // make reads take blocks from the free list: refuse it here, once.
    std::unique_ptr<UI_STORAGE_ITEM> item;
    result = Attach(node.entry, false, item);
    if (result == 0) {
      int code = VerifyBlockMap(*item);
      if (code != 0) result = Failure("checking the block map", path, code);
    }
  }
  if (result != 0) return result;
  handle = nextHandle_++;
  files_[handle] = OpenFile{path, node.entry, false, generation_, OpenFile::Kind::kObject, {}};
  return 0;
}

// Read-only: the storage a request reads is the file the caches describe.
// An open storage holds a reader's share, so the file cannot change while
// it is open: its identity is looked at once the share is held.
int MountedStorage::Steady() {
  for (int tries = 0; tries < 10; ++tries) {
    int result = 0;
    if (Storage(result) == nullptr) return result;
    const uint64_t before = generation_;
    CheckIdentity();
    if (generation_ == before) return 0;
  }
  return -EAGAIN;  // saved into again and again while it was opened
}

// Read-only: `file` becomes a copy of the object at `path`, whole, from one
// save of the storage, with the attributes it had in it. A program reading
// the file then gets one version from its first byte to its last, however
// often other programs save meanwhile; the kernel keeps no pages of it
// (direct I/O), so neither its cache nor a size it holds can mix versions.
int MountedStorage::Snapshot(const char* path, OpenFile& file) {
  if (int result = Steady()) return result;
  Node node;
  Inode inode;
  int result = Lookup(path, node);
  if (result == 0) result = InodeOf(node.inode, inode);
  if (result == 0 && inode.IsDirectory()) result = -EISDIR;
  std::unique_ptr<UI_STORAGE_ITEM> item;
  if (result == 0) result = Attach(node.entry, false, item);
  if (result == 0) {
    // A block map with holes inside the size (only damage makes them) would
    // make reads take blocks from the free list: refuse it.
    if (int code = VerifyBlockMap(*item)) result = Failure("checking the block map", path, code);
  }
  if (result != 0) return result;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(item->Size());
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  item->position = 0;
  for (size_t done = 0; done < bytes.size();) {
    auto want = static_cast<uint16_t>(std::min<size_t>(kChunk, bytes.size() - done));
    int16_t got = item->ReadBytes(bytes.data() + done, want);
    if (got <= 0) return Failure("reading", path, FailureCode(*item->storage, item.get()));
    done += static_cast<size_t>(got);
  }
  file.entry = node.entry;
  file.generation = generation_;
  file.inode = inode;
  file.inode.size = static_cast<uint32_t>(bytes.size());
  file.bytes = std::move(bytes);
  return 0;
}

int MountedStorage::Read(const char* path, uint64_t handle, char* buffer, size_t size, off_t offset) {
  auto found = files_.find(handle);
  if (found == files_.end()) return -EBADF;
  OpenFile* open = &found->second;
  if (open->kind == OpenFile::Kind::kSnapshot && offset == 0) {
    // A read from the start, once another program saved: the copy is taken
    // again, so a descriptor held open reads the new version whole.
    CheckIdentity();
    if (open->generation != generation_) {
      int result = Snapshot(path, *open);
      EndRequest();
      if (result != 0) return result == -ENOENT ? -ESTALE : result;
    }
  }
  if (open->kind != OpenFile::Kind::kObject) {
    const std::vector<uint8_t>& bytes = open->bytes;
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return 0;
    size = std::min<size_t>(size, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, size);
    return static_cast<int>(size);
  }
  std::unique_ptr<UI_STORAGE_ITEM> item;
  int result = Attach(open->entry, false, item);
  if (result != 0) return result;
  const uint32_t length = item->Size();
  size_t done = 0;
  if (offset >= 0 && static_cast<uint64_t>(offset) < length) {
    size = static_cast<size_t>(std::min<uint64_t>(size, length - static_cast<uint64_t>(offset)));
    item->position = static_cast<int32_t>(offset);
    while (done < size) {
      auto want = static_cast<uint16_t>(std::min<size_t>(kChunk, size - done));
      int16_t got = item->ReadBytes(buffer + done, want);
      if (got <= 0) {
        result = Failure("reading", open->path, FailureCode(*item->storage, item.get()));
        break;
      }
      done += static_cast<size_t>(got);
    }
  }
  if (result != 0 && done == 0) return result;
  return static_cast<int>(done);
}

int MountedStorage::Write(const char* path, uint64_t handle, const char* buffer, size_t size, off_t offset) {
  if (!writable_) return -EROFS;
  auto open = files_.find(handle);
  if (open == files_.end()) return -EBADF;
  if (offset < 0) return -EINVAL;
  if (static_cast<uint64_t>(offset) >= storage::kMaxObjectSize) return size == 0 ? 0 : -EFBIG;
  if (open->second.kind == OpenFile::Kind::kPicture) {
    std::vector<uint8_t>& bytes = open->second.bytes;
    if (static_cast<uint64_t>(offset) + size > image::kMaxPictureFileBytes) return -EFBIG;
    if (bytes.size() < static_cast<size_t>(offset) + size) bytes.resize(static_cast<size_t>(offset) + size);
    std::memcpy(bytes.data() + offset, buffer, size);
    open->second.unsaved = true;
    return static_cast<int>(size);
  }
  if (open->second.kind == OpenFile::Kind::kPng) return -EBADF;
  // A write that would pass the largest object writes what fits, as a file
  // size limit makes POSIX writes short; the next one gets EFBIG.
  size = static_cast<size_t>(std::min<uint64_t>(size, storage::kMaxObjectSize - static_cast<uint64_t>(offset)));
  std::unique_ptr<UI_STORAGE_ITEM> item;
  int result = Attach(open->second.entry, true, item);
  if (result != 0) return result;
  UI_STORAGE& storage = *item->storage;
  open->second.unsaved = true;
  NoteChange();
  // Writing past the end first fills the gap with zeros: a block's bytes
  // past the size are not defined, and a gap must not be a hole in the map.
  if (static_cast<uint64_t>(offset) > item->Size() && item->Resize(static_cast<uint32_t>(offset)) != 0) {
    result = Failed("filling with zeros", open->second.path, FailureCode(storage, item.get()));
  }
  size_t done = 0;
  item->position = static_cast<int32_t>(offset);
  while (result == 0 && done < size) {
    auto count = static_cast<uint16_t>(std::min<size_t>(kChunk, size - done));
    if (item->WriteBytes(buffer + done, count) != static_cast<int16_t>(count)) {
      result = Failed("writing", open->second.path, FailureCode(storage, item.get()));
      break;
    }
    done += count;
  }
  if (item->Close() != 0 && result == 0) result = Failed("writing the inode", open->second.path, FailureCode(storage, item.get()));
  item.reset();
  storage.error = 0;
  ObjectChanged(open->second.entry.inodeNumber, path);
  if (images_) images_->Forget(open->second.entry.inodeNumber);  // its rendering may be stale within a second
  if (done > 0 && !broken_) return static_cast<int>(done);
  return result;
}

int MountedStorage::Truncate(const char* path, off_t size, uint64_t handle, bool haveHandle) {
  if (!writable_) return -EROFS;
  if (size < 0) return -EINVAL;
  if (static_cast<uint64_t>(size) > storage::kMaxObjectSize) return -EFBIG;
  DirectoryEntry entry{};
  auto open = haveHandle ? files_.find(handle) : files_.end();
  if (open != files_.end() && open->second.kind != OpenFile::Kind::kObject) {
    if (open->second.kind == OpenFile::Kind::kPng) return -EPERM;
    if (static_cast<uint64_t>(size) > image::kMaxPictureFileBytes) return -EFBIG;
    open->second.bytes.resize(static_cast<size_t>(size));
    open->second.unsaved = true;
    return 0;
  }
  if (open != files_.end()) {
    entry = open->second.entry;
  } else {
    Node node;
    int found = Lookup(path, node);
    // An image's NAME.png is only ever replaced whole: emptying it before
    // it is written (an open with O_TRUNC) changes nothing yet.
    if (found == -ENOENT && images_ && size == 0 && !ImagesView::BaseOf(Components(path).back()).empty()) {
      Inode inode;
      const std::vector<uint8_t>* png = nullptr;
      if (LookupPng(path, node, inode, png) == 0) return 0;
    }
    if (found != 0) return found;
    Inode inode;
    if (int result = InodeOf(node.inode, inode)) return result;
    if (inode.IsDirectory()) return -EISDIR;
    entry = node.entry;
  }
  std::unique_ptr<UI_STORAGE_ITEM> item;
  if (int result = Attach(entry, true, item)) return result;
  UI_STORAGE& storage = *item->storage;
  int result = 0;
  if (images_) images_->Forget(entry.inodeNumber);
  if (item->Resize(static_cast<uint32_t>(size)) != 0) result = Failed("setting the size", path, FailureCode(storage, item.get()));
  if (item->Close() != 0 && result == 0) result = Failed("writing the inode", path, FailureCode(storage, item.get()));
  item.reset();
  storage.error = 0;
  ObjectChanged(entry.inodeNumber, path);
  if (result != 0) return result;
  if (open != files_.end()) {
    open->second.unsaved = true;
    NoteChange();
    return 0;
  }
  return Changed();
}

int MountedStorage::Flush(uint64_t handle) {
  auto open = files_.find(handle);
  if (open != files_.end() && open->second.kind == OpenFile::Kind::kPicture)
    return open->second.unsaved ? StorePicture(open->second) : 0;
  if (open == files_.end() || !open->second.unsaved || !syncEveryChange_) return 0;
  return Save();
}

int MountedStorage::Fsync(uint64_t) { return Sync(); }

int MountedStorage::Release(uint64_t handle) {
  // The kernel sends this after close(2) returned: nobody gets its answer.
  auto open = files_.find(handle);
  if (open != files_.end() && open->second.kind == OpenFile::Kind::kPicture && open->second.unsaved)
    StorePicture(open->second);
  files_.erase(handle);
  return 0;
}

// ---------------------------------------------------------------- changes

int MountedStorage::CheckNewName(const std::string& leaf) const {
  if (leaf.size() > storage::kMaxEntryName) return -ENAMETOOLONG;
  if (leaf.find('~') != std::string::npos) return -EINVAL;
  return 0;
}

int MountedStorage::LibraryPath(const char* path, std::string& result) const {
  result.clear();
  for (const std::string& component : Components(path)) {
    if (component.find('~') != std::string::npos) return -EINVAL;
    result += "~" + component;
  }
  if (result.empty()) result = "~";
  return 0;
}

int MountedStorage::EnterDirectory(const std::string& libraryPath) {
  storage_->error = 0;
  if (storage_->ChangeCurrentDirectory(libraryPath.c_str()) == 0) return 0;
  int code = storage_->error != 0 ? storage_->error : STORAGE_ERROR_CORRUPT;
  storage_->error = 0;
  return Failure("walking to the directory", libraryPath, code);
}

void MountedStorage::LeaveDirectory() {
  // The current directory is an open object, which the library would refuse
  // to rename or erase: it goes back to the root, which is neither.
  storage_->error = 0;
  storage_->ChangeCurrentDirectory("~");
  storage_->error = 0;
}

int MountedStorage::Create(const char* path, uint64_t& handle) {
  if (!writable_) return -EROFS;
  Node parent;
  std::string leaf;
  if (int result = LookupParent(path, parent, leaf)) return result;
  if (int result = CheckNewName(leaf)) return result;
  Node existing;
  if (Lookup(path, existing) == 0) return -EEXIST;
  if (int result = 0; images_ && CreatesPicture(path, result, handle)) return result;
  std::string parentPath;
  if (int result = LibraryPath(ParentOf(path).c_str(), parentPath)) return result;
  if (!storage_) return -EIO;
  if (int result = EnterDirectory(parentPath)) return result;
  DirectoryEntry entry{};
  int code = 0;
  {
    UI_STORAGE_ITEM item(storage_.get(), leaf.c_str(), 0, ITEM_WRITE | ITEM_OPEN_OR_CREATE);
    if (item.error != 0) {
      code = FailureCode(*storage_, &item);
    } else {
      entry.inodeNumber = item.AttachedSlot()->inodeNumber;
      std::memcpy(entry.name, leaf.data(), leaf.size());
      if (item.Close() != 0) code = FailureCode(*storage_, &item);
    }
  }
  LeaveDirectory();
  if (code != 0) return Failed("creating", path, code);
  NoteChange();
  Directory* directory = nullptr;
  if (LoadDirectory(parent.inode, directory) == 0 && directory->Find(leaf) == Directory::kAbsent)
    directory->Add({leaf, entry});
  handle = nextHandle_++;
  files_[handle] = OpenFile{path, entry, true, generation_, OpenFile::Kind::kObject, {}};
  return 0;
}

int MountedStorage::MakeDirectory(const char* path) {
  if (!writable_) return -EROFS;
  Node parent;
  std::string leaf;
  if (int result = LookupParent(path, parent, leaf)) return result;
  if (int result = CheckNewName(leaf)) return result;
  Node existing;
  if (Lookup(path, existing) == 0) return -EEXIST;
  Inode parentInode;
  if (int result = InodeOf(parent.inode, parentInode)) return result;
  if (LinkCount(parentInode.links) >= 0x7FFF) return -EMLINK;
  std::string parentPath;
  if (int result = LibraryPath(ParentOf(path).c_str(), parentPath)) return result;
  if (int result = EnterDirectory(parentPath)) return result;
  int made = storage_->MakeDirectory(leaf.c_str());
  int code = storage_->error;
  LeaveDirectory();
  Forget(parent.inode);
  if (made != 0) return Failed("making the directory", path, code != 0 ? code : STORAGE_ERROR_CORRUPT);
  return Changed();
}

int MountedStorage::Unlink(const char* path) {
  if (!writable_) return -EROFS;
  Node node;
  if (int result = Lookup(path, node)) {
    Inode inode;
    const std::vector<uint8_t>* png = nullptr;
    return result == -ENOENT && images_ && LookupPng(path, node, inode, png) == 0 ? -EPERM : result;
  }
  Inode inode;
  if (int result = InodeOf(node.inode, inode)) return result;
  if (inode.IsDirectory()) return -EISDIR;
  std::string parentPath;
  if (int result = LibraryPath(ParentOf(path).c_str(), parentPath)) return result;
  if (int result = EnterDirectory(parentPath)) return result;
  const std::string leaf = node.entry.name;
  int erased = storage_->EraseObject(leaf.c_str());
  int code = storage_->error;
  LeaveDirectory();
  Forget(node.parent);
  if (erased != 0) {
    if (code == 0) return -EBUSY;  // open: refused before anything changed
    return Failed("removing", path, code);
  }
  NameGone(node.inode, path);
  ObjectChanged(node.inode, path);  // one link fewer
  HiddenGone(parentPath == "~" ? "~" + leaf : parentPath + "~" + leaf);
  return Changed();
}

int MountedStorage::RemoveDirectory(const char* path) {
  if (!writable_) return -EROFS;
  Node node;
  if (int result = Lookup(path, node)) return result;
  if (node.root) return -EBUSY;
  Directory* directory = nullptr;
  if (int result = LoadDirectory(node.inode, directory)) return result;
  if (!directory->children.empty()) return -ENOTEMPTY;
  std::string parentPath;
  if (int result = LibraryPath(ParentOf(path).c_str(), parentPath)) return result;
  if (int result = EnterDirectory(parentPath)) return result;
  const std::string leaf = node.entry.name;
  int erased = storage_->EraseDirectory(leaf.c_str());
  int code = storage_->error;
  LeaveDirectory();
  Forget(node.parent);
  Forget(node.inode);
  if (erased != 0) {
    // Refusals come before any change: entries that are not shown, a
    // subdirectory, an open directory.
    if (code == 0 || code == STORAGE_ERROR_NOT_EMPTY) return -ENOTEMPTY;
    return Failed("removing the directory", path, code);
  }
  return Changed();
}

int MountedStorage::Rename(const char* from, const char* to, unsigned int flags) {
  if (!writable_) return -EROFS;
  constexpr unsigned int kNoReplace = 1;  // RENAME_NOREPLACE
  if ((flags & ~kNoReplace) != 0) return -EINVAL;  // RENAME_EXCHANGE and others
  Node source;
  if (int result = Lookup(from, source)) {
    Inode inode;
    const std::vector<uint8_t>* png = nullptr;
    return result == -ENOENT && images_ && LookupPng(from, source, inode, png) == 0 ? -EPERM : result;
  }
  if (source.root) return -EBUSY;
  Node targetParent;
  std::string leaf;
  if (int result = LookupParent(to, targetParent, leaf)) return result;
  if (int result = CheckNewName(leaf)) return result;
  Inode sourceInode;
  if (int result = InodeOf(source.inode, sourceInode)) return result;
  const bool directory = sourceInode.IsDirectory();
  Node target;
  const bool replacing = Lookup(to, target) == 0;
  if (images_ && !directory && !replacing && !PictureTarget(to).empty())
    return RenameToPicture(source, from, to, (flags & kNoReplace) != 0);
  const std::string fromText(from);
  const std::string toText(to);
  // A directory never moves into itself or below itself.
  if (directory && (toText == fromText || toText.rfind(fromText + "/", 0) == 0))
    return toText == fromText ? 0 : -EINVAL;
  std::string fromPath;
  std::string toPath;
  std::string fromParentPath;
  std::string toParentPath;
  if (int result = LibraryPath(from, fromPath)) return result;
  if (int result = LibraryPath(to, toPath)) return result;
  LibraryPath(ParentOf(from).c_str(), fromParentPath);
  LibraryPath(ParentOf(to).c_str(), toParentPath);

  bool targetIsDirectory = false;
  if (replacing) {
    if (flags & kNoReplace) return -EEXIST;
    if (target.inode == source.inode) return 0;  // two names of one object
    Inode targetInode;
    if (int result = InodeOf(target.inode, targetInode)) return result;
    targetIsDirectory = targetInode.IsDirectory();
    if (directory && !targetIsDirectory) return -ENOTDIR;
    if (!directory && targetIsDirectory) return -EISDIR;
    if (targetIsDirectory) {
      Directory* listing = nullptr;
      if (int result = LoadDirectory(target.inode, listing)) return result;
      if (!listing->children.empty()) return -ENOTEMPTY;
    }
  }
  if (directory && targetParent.inode != source.parent) {
    Inode parentInode;
    if (int result = InodeOf(targetParent.inode, parentInode)) return result;
    if (!replacing && LinkCount(parentInode.links) >= 0x7FFF) return -EMLINK;
  }

  // The replaced target goes first; the save after the move makes both one
  // change. A failure once something changed goes back to the saved file.
  bool changed = false;
  int code = 0;
  if (replacing) {
    if (int result = EnterDirectory(toParentPath)) return result;
    int erased = targetIsDirectory ? storage_->EraseDirectory(leaf.c_str()) : storage_->EraseObject(leaf.c_str());
    code = storage_->error;
    LeaveDirectory();
    Forget(targetParent.inode);
    Forget(target.inode);
    if (erased != 0) {
      if (code == 0 || code == STORAGE_ERROR_NOT_EMPTY) return targetIsDirectory ? -ENOTEMPTY : -EBUSY;
      return Failed("replacing", to, code);
    }
    if (!targetIsDirectory) {
      NameGone(target.inode, to);
      ObjectChanged(target.inode, to);  // one link fewer
    }
    changed = true;
    NoteChange();
  }
  int moved = -1;
  if (source.parent == targetParent.inode) {
    if (EnterDirectory(fromParentPath) == 0) {
      moved = storage_->RenameEntry(source.entry.name, leaf.c_str());
      code = storage_->error;
    } else {
      code = STORAGE_ERROR_CORRUPT;
    }
    LeaveDirectory();
  } else {
    storage_->error = 0;
    moved = storage_->MoveEntry(fromPath.c_str(), toPath.c_str());
    code = storage_->error;
    storage_->error = 0;
  }
  Forget(source.parent);
  Forget(targetParent.inode);
  if (moved != 0) {
    if (changed)
      log_(Printable(hostFile_) + ":" + Printable(from) + ": renaming failed after " + Printable(to) +
           " was removed to make room for it");
    return code == 0 ? -EBUSY : Failed("renaming to " + Printable(to), from, code);
  }
  NamesMoved(fromText, toText);
  HiddenGone(fromPath);
  NoteHidden(leaf, toPath, source.inode);
  return Changed();
}

int MountedStorage::Link(const char* existing, const char* created) {
  if (!writable_) return -EROFS;
  Node source;
  if (int result = Lookup(existing, source)) return result;
  if (source.root) return -EPERM;
  Inode inode;
  if (int result = InodeOf(source.inode, inode)) return result;
  if (inode.IsDirectory()) return -EPERM;
  if (LinkCount(inode.links) >= 0x7FFF) return -EMLINK;
  Node parent;
  std::string leaf;
  if (int result = LookupParent(created, parent, leaf)) return result;
  if (int result = CheckNewName(leaf)) return result;
  Node target;
  if (Lookup(created, target) == 0) return -EEXIST;
  std::string existingPath;
  std::string parentPath;
  if (int result = LibraryPath(existing, existingPath)) return result;
  if (int result = LibraryPath(ParentOf(created).c_str(), parentPath)) return result;
  if (int result = EnterDirectory(parentPath)) return result;
  int linked = storage_->AddObjectLink(existingPath.c_str(), leaf.c_str());
  int code = storage_->error;
  LeaveDirectory();
  Forget(parent.inode);
  if (linked != 0) return Failed("linking to " + Printable(existing), created, code != 0 ? code : STORAGE_ERROR_CORRUPT);
  // Every name shows the new link count, the one linked through too: the
  // new name is a node of its own to the kernel, which leaves the old one's
  // count as it was.
  const auto links = static_cast<uint16_t>(inode.links + 1);
  NameShown(source.inode, links, existing);
  NameShown(source.inode, links, created);
  ObjectChanged(source.inode, created);
  return Changed();
}

int MountedStorage::SetTimes(const char* path, const struct timespec times[2]) {
  if (!writable_) return -EROFS;
  Node node;
  if (int result = Lookup(path, node)) {
    // An image's NAME.png keeps its object's time (cp -p, touch succeed).
    struct stat info;
    return result == -ENOENT && images_ && PngAttr(path, nullptr, &info) == 0 ? 0 : result;
  }
  // Stored times are unsigned 32-bit seconds since 1970: one outside is
  // clamped (StoredTime).
  uint32_t when = UI_STORAGE::CurrentTime();
  if (times != nullptr) {
    if (times[1].tv_nsec == UTIME_OMIT) return 0;
    if (times[1].tv_nsec != UTIME_NOW) when = StoredTime(times[1].tv_sec);
  }
  DirectoryEntry entry = node.entry;
  entry.inodeNumber = node.inode;
  std::unique_ptr<UI_STORAGE_ITEM> item;
  if (int result = Attach(entry, true, item)) return result;
  int code = item->SetModifiedTime(when) == 0 ? 0 : FailureCode(*storage_, item.get());
  if (item->Close() != 0 && code == 0) code = FailureCode(*storage_, item.get());
  item.reset();
  ObjectChanged(node.inode, path);
  if (code != 0) return Failed("setting the time", path, code);
  return Changed();
}

int MountedStorage::StatFs(struct statvfs* info) {
  if (!writable_) CheckIdentity();
  int result = 0;
  UI_STORAGE* storage = Storage(result);
  if (storage == nullptr) return result;
  UI_STORAGE& s = *storage;
  const uint32_t blocks = s.Statistics()->size / storage::kBlockSize;
  // The free-block list: each list block and every entry it holds. A list
  // that leaves the file or comes back on itself is cut there.
  uint32_t freeBlocks = 0;
  std::vector<bool> seen(storage::kMaxBlocks, false);
  for (BlockNumber block = s.header->freeBlockHead; block != 0 && block < blocks && !seen[block];) {
    seen[block] = true;
    uint8_t* buffer = s.GetBlock(block);
    if (buffer == nullptr) break;
    FreeListBlock list = FreeListBlock::Decode(buffer);
    s.ReleaseBlock(buffer);
    ++freeBlocks;
    for (BlockNumber entry : list.entries)
      if (entry != 0) ++freeBlocks;
    block = list.next;
  }
  // Inodes in use, in the inode blocks the file holds (a missing one is
  // never made here: its number is looked up in the tables first).
  auto tableEntries = [&s, blocks](BlockNumber table, std::vector<BlockNumber>& entries) {
    entries.assign(storage::kInodeTableEntries, 0);
    if (table == 0 || uint32_t{table} + 4 > blocks) return;
    uint8_t unit[storage::kInodeUnitSize];
    if (s.ReadContent(uint32_t{table} * storage::kBlockSize, unit, sizeof unit) != 0) return;
    for (uint32_t i = 0; i < storage::kInodeTableEntries; ++i) entries[i] = storage::GetWord(unit + 2 * i);
  };
  std::vector<BlockNumber> inodeBlocks(s.header->inodeTable.begin(), s.header->inodeTable.end());
  std::vector<BlockNumber> table;
  tableEntries(s.header->inodeTableIndirect, table);
  inodeBlocks.insert(inodeBlocks.end(), table.begin(), table.end());
  tableEntries(s.header->inodeTableDoubleIndirect, table);
  BlockNumber second = table[0];
  tableEntries(second, table);
  inodeBlocks.insert(inodeBlocks.end(), table.begin(), table.end());
  uint32_t inUse = 0;
  for (uint32_t b = 0; b < inodeBlocks.size(); ++b) {
    if (inodeBlocks[b] == 0 || uint32_t{inodeBlocks[b]} + 4 > blocks) continue;
    for (uint32_t i = 0; i < storage::kInodesPerBlock; ++i) {
      Inode inode;
      if (ReadInodeOf(s, b * storage::kInodesPerBlock + i, inode) == 0 && inode.links != 0) ++inUse;
    }
  }
  s.error = 0;
  EndRequest();
  std::memset(info, 0, sizeof *info);
  info->f_bsize = storage::kBlockSize;
  info->f_frsize = storage::kBlockSize;
  info->f_blocks = storage::kMaxBlocks;
  info->f_bfree = std::min<uint32_t>(storage::kMaxBlocks, storage::kMaxBlocks - std::min(blocks, storage::kMaxBlocks) + freeBlocks);
  info->f_bavail = info->f_bfree;
  info->f_files = storage::kInodeLimit;
  info->f_ffree = storage::kInodeLimit - std::min(inUse, storage::kInodeLimit);
  info->f_favail = info->f_ffree;
  info->f_namemax = storage::kMaxEntryName;
  return 0;
}

// ---------------------------------------------------------------- the ID attribute

// Only the user namespace is served. Names in any other (security labels,
// ACLs) are "not supported", as the kernel says for a namespace a file system
// has no handler for; ls -l then stops asking on this mount after its first
// file instead of making two round trips per file.
static bool InUserNamespace(const char* name) { return std::strncmp(name, "user.", 5) == 0; }

int MountedStorage::GetXattr(const char* path, const char* name, char* value, size_t size) {
  if (!InUserNamespace(name)) return -ENOTSUP;
  if (std::strcmp(name, kIdAttribute) != 0) return -ENODATA;  // needs no lookup
  if (!writable_) CheckIdentity();
  Node node;
  int result = Lookup(path, node);
  EndRequest();
  if (result != 0) return result;
  if (node.root || std::strcmp(name, kIdAttribute) != 0) return -ENODATA;
  const std::string text = std::to_string(node.entry.objectId);
  if (size == 0) return static_cast<int>(text.size());
  if (size < text.size()) return -ERANGE;
  std::memcpy(value, text.data(), text.size());
  return static_cast<int>(text.size());
}

int MountedStorage::ListXattr(const char* path, char* list, size_t size) {
  if (!writable_) CheckIdentity();
  Node node;
  int result = Lookup(path, node);
  struct stat info;
  const bool view = result == -ENOENT && images_ && PngAttr(path, nullptr, &info) == 0;  // has no attributes
  EndRequest();
  if (view) return 0;
  if (result != 0) return result;
  if (node.root) return 0;
  const size_t length = std::strlen(kIdAttribute) + 1;
  if (size == 0) return static_cast<int>(length);
  if (size < length) return -ERANGE;
  std::memcpy(list, kIdAttribute, length);
  return static_cast<int>(length);
}

int MountedStorage::RemoveXattr(const char* path, const char* name) {
  if (!InUserNamespace(name)) return -ENOTSUP;
  if (!writable_) return -EROFS;
  Node node;
  if (int result = Lookup(path, node)) return result;
  if (node.root || std::strcmp(name, kIdAttribute) != 0) return -ENODATA;
  // Every entry has an ID: removing the attribute sets it to 0, the ID of an
  // entry made without one, so that copying attributes over works.
  return SetId(path, node, 0);
}

int MountedStorage::SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  if (!writable_) return -EROFS;
  // Only the ID is stored; ACLs and others are not supported (cp -p takes
  // that as a file system without them), an image's NAME.png included.
  if (std::strcmp(name, kIdAttribute) != 0) return -ENOTSUP;
  Node node;
  if (int result = Lookup(path, node)) {
    struct stat info;
    return result == -ENOENT && images_ && PngAttr(path, nullptr, &info) == 0 ? -ENOTSUP : result;
  }
  if (node.root) return -ENOTSUP;
  if (flags & XATTR_CREATE) return -EEXIST;
  uint16_t id = 0;
  if (!ParseId(value, size, id)) return -EINVAL;
  return SetId(path, node, id);
}

int MountedStorage::SetId(const char* path, const Node& node, uint16_t id) {
  std::string parentPath;
  if (int result = LibraryPath(ParentOf(path).c_str(), parentPath)) return result;
  if (int result = EnterDirectory(parentPath)) return result;
  // Only the ID's word of the entry is rewritten, where it lies: no other
  // entry moves, and the directory keeps its modified time.
  UI_STORAGE& storage = *storage_;
  const bool partialBefore = storage.PartialChangeCode() != 0;
  int code = 0;
  if (std::strchr(node.entry.name, '~') != nullptr) {
    code = EINVAL;  // the library would take the '~' as a separator
  } else if (storage.SetEntryWords(node.entry.name, ENTRY_OBJECT_ID, id, 0, 0) != 0) {
    code = FailureCode(storage, storage.currentDirectory.get());
  }
  const bool partial = !partialBefore && storage.PartialChangeCode() != 0;
  storage.error = 0;
  storage.currentDirectory->error = 0;
  LeaveDirectory();
  if (code != 0) {
    // An entry written in part cannot be told from a whole one: that ends
    // the session; a refusal changed nothing.
    if (partial) EndSession(Printable(path) + ": setting the ID failed half way");
    return Failed("setting the ID", path, code);
  }
  auto known = directories_.find(node.parent);
  if (known != directories_.end()) {
    size_t child = known->second.Find(node.entry.name);
    if (child != Directory::kAbsent) known->second.children[child].entry.objectId = id;
  }
  return Changed();
}

}  // namespace stowtool
