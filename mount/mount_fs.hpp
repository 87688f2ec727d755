// A storage file seen as a POSIX file system: the operations a FUSE mount
// forwards, on host-style paths ("/A/B"), each returning 0 (or a count) or a
// negative errno. Independent of FUSE itself (mount_fuse.cpp is the glue).
//
// - Read-only: a storage is kept open only briefly (an open storage holds a
//   reader's share of the file, which a writer's save waits for): a request
//   opens the file and it is closed again at most kReaderHold later, or as
//   soon as the file's identity changes; what was learnt about
//   directories and inodes is kept while the file's identity (device, inode,
//   size, modification and change times) stays the same, and dropped when it
//   changes, so every answer comes from one whole saved storage.
// - Read-write: one writable storage for the mount's whole life; that is its
//   writer's lock. Changes gather in the storage in memory and reach the file
//   only through a save (SaveStorage 0, journaled): Sync() makes one (fsync,
//   the commit timer, unmount), or, with `syncEveryChange`, every change is
//   saved at once (at each close of a written file, and after every rename,
//   unlink, mkdir, rmdir, link, attribute change and truncate by path). See
//   mount_saving.cpp for the rules of failure:
//   1. A failed operation leaves the storage in memory as it was, so it undoes
//      only itself; other programs' writes stay (MountSavingTest,
//      AFailingOperationKeepsAnotherProgramsWrites).
//   2. A failed save keeps every change in memory for the next one; the caller
//      gets the error (MountSavingTest,
//      AFailedSaveKeepsTheChangesAndTheNextSaveMakesThem).
//   3. Only a change the library could make only in part ends the session:
//      from then on every request gets EIO, and nothing more is saved
//      (MountFsTest, AChangeLeftInPartEndsTheSessionAndTheFileKeepsItsLastSave).
// - Names: a storage name that cannot be a host name (empty, "." or ".."
//   past the first two entries, holding '/' or a NUL byte), or a second
//   entry of a name already listed, is not shown and is logged once per
//   reading of its directory. New names holding '~' are refused (EINVAL), as
//   are names over 63 bytes (ENAMETOOLONG). Changes inside a directory whose
//   own path holds a '~' cannot be addressed in the library's paths: EINVAL.
// - Inode numbers: storage inode N is shown as N + 1 (the root, inode 0,
//   as 1), so no file has inode number 0 and hard links share theirs.
// - Objects are regular files (0644), directories 0755, both owned by the
//   user who mounted; modes and owners are not stored and changing them
//   succeeds without effect. Times: st_mtime and st_atime are the stored
//   modification time, st_ctime the creation time; a time set outside the
//   stored 32-bit range of seconds since 1970 is clamped to it.
// - Each entry's object ID is the extended attribute "user.stow.id", decimal
//   text ("0" to "65535"); with a read-write mount it can be set, and
//   removing it sets it to 0.
// - With ShowImages (-o images) each image object also shows as NAME.png
//   (mount_images.hpp): paths that name no entry are tried as such a view.
// - A damaged part of the storage gives EIO with the library's reason in the
//   log; the rest stays usable.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mount/mount_images.hpp"
#include "storage/ui_storage.hpp"

namespace stowtool {

class MountedStorage {
 public:
  using Logger = std::function<void(const std::string& line)>;

  // `hostFile` must be an absolute path (a daemon changes to "/").
  MountedStorage(std::string hostFile, bool writable, Logger log);
  ~MountedStorage();
  MountedStorage(const MountedStorage&) = delete;
  MountedStorage& operator=(const MountedStorage&) = delete;

  // Opens the storage (read-write: for the mount's life, removing the
  // leftovers of files unlinked while open when a mount was killed). 0, or
  // the library's code, with `message` saying what failed.
  int Start(std::string& message);
  // Saves what is not saved yet; called when the mount ends, after the
  // kernel let go of it. A save that fails is tried again, said once
  // through `say`: while readers hold the lock, and for kFinishBound while
  // anything else keeps it from the file (a full disk, a host error), or
  // until `hurry` says so. Then, or at once when the host file is gone or
  // was replaced, the storage with every change is written whole to a new
  // file beside it (WriteUnsaved), named through `say`. 0 when saved into
  // the file, -errno otherwise.
  static constexpr std::chrono::seconds kFinishBound{60};
  int Finish(const std::function<bool()>& hurry, const Logger& say);

  bool writable() const { return writable_; }

  // Read-write: save at every change (-o sync) instead of at Sync().
  void SetSyncEveryChange(bool on) { syncEveryChange_ = on; }
  bool syncsEveryChange() const { return syncEveryChange_; }
  // Shows the images view (-o images, see mount_images.hpp); `convert`
  // makes a picture written as NAME.png into the image stored.
  void ShowImages(PictureConverter convert) { images_ = std::make_unique<ImagesView>(std::move(convert)); }
  bool showsImages() const { return images_ != nullptr; }
  // Called (with the request's lock held) when a change is made while
  // everything was saved: the commit timer starts then.
  void SetFirstChangeListener(std::function<void()> listener) { firstChange_ = std::move(listener); }
  // Whether changes wait for a save, and since when.
  bool Unsaved() const { return unsaved_ && !broken_; }
  std::chrono::steady_clock::time_point UnsavedSince() const { return unsavedSince_; }
  // A durable save of every change made so far: 0 or -errno.
  int Sync();

  // Read-only: the paths the kernel may hold attributes or pages of, taken
  // once the storage file changed (empty while it did not). The FUSE side
  // drops what the kernel cached of them.
  std::vector<std::string> TakeChangedPaths();
  // Read-only: the storage opened for a request is kept for the requests
  // that follow for at most kReaderHold, so that a burst of reads opens the
  // file once; then it is closed even while requests keep coming, so that a
  // writer's save (which waits for readers) goes ahead. The keeper calls
  // CloseHeldReader when ReaderDue says.
  static constexpr std::chrono::milliseconds kReaderHold{20};
  void CloseHeldReader();
  std::chrono::steady_clock::time_point ReaderDue() const;
  // Read-write: the other names of objects the last request changed (their
  // size, time, link count or bytes), which the FUSE side drops from the
  // kernel's caches before it answers. The kernel keeps each name apart, so
  // a change through one name leaves the others' cached attributes as they
  // were.
  void TakeStaleNames(std::vector<std::string>& paths);

  int GetAttr(const char* path, struct stat* info, uint64_t handle);

  // An entry of a directory listing: its name and what its attributes are
  // made of (a few words, so that a listing of thousands stays small).
  struct Listed {
    std::string name;
    InodeNumber inode = 0;
    bool readable = false;  // false: its inode is damaged; the name alone is shown
    uint16_t links = 0;
    uint32_t size = 0;
    uint32_t createdTime = 0;
    uint32_t modifiedTime = 0;
  };
  // Lists ".", ".." and every shown entry, in directory order.
  int ListDirectory(const char* path, std::vector<Listed>& listing);
  // The attributes of a readable listed entry.
  void FillListed(const Listed& entry, struct stat* info) const;
  int Open(const char* path, int flags, uint64_t& handle);
  int Create(const char* path, uint64_t& handle);
  int Read(const char* path, uint64_t handle, char* buffer, size_t size, off_t offset);
  int Write(const char* path, uint64_t handle, const char* buffer, size_t size, off_t offset);
  int Truncate(const char* path, off_t size, uint64_t handle, bool haveHandle);
  int Flush(uint64_t handle);
  int Release(uint64_t handle);
  int Fsync(uint64_t handle);
  int MakeDirectory(const char* path);
  int Unlink(const char* path);
  int RemoveDirectory(const char* path);
  int Rename(const char* from, const char* to, unsigned int flags);
  int Link(const char* existing, const char* created);
  int SetTimes(const char* path, const struct timespec times[2]);
  int StatFs(struct statvfs* info);
  int GetXattr(const char* path, const char* name, char* value, size_t size);
  int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags);
  int ListXattr(const char* path, char* list, size_t size);
  int RemoveXattr(const char* path, const char* name);

  // The attribute that holds an entry's object ID.
  static constexpr const char* kIdAttribute = "user.stow.id";

 private:
  struct Child {
    std::string name;
    DirectoryEntry entry;
  };
  struct Directory {
    std::vector<Child> children;  // directory order, shown names only

    static constexpr size_t kAbsent = SIZE_MAX;
    // The position of `name` in `children`, or kAbsent.
    size_t Find(std::string_view name) const;
    // Appends a child whose name is not there yet.
    void Add(Child child);
    // Makes room for `count` children.
    void Reserve(size_t count);

   private:
    // Open addressing over the names' hashes: a slot holds a position + 1
    // (0: empty) and the table stays at most half full. Indexing a directory
    // of thousands of names makes no allocation per name.
    std::vector<uint32_t> slots_;
    void Place(uint32_t position);
  };
  // What a path names: its entry (the root has none) and parent.
  struct Node {
    InodeNumber inode = 0;
    DirectoryEntry entry{};
    bool root = true;
    InodeNumber parent = 0;
  };
  struct OpenFile {
    std::string path;         // as opened (for messages)
    DirectoryEntry entry{};   // names the object's inode
    bool unsaved = false;     // written since the last save
    uint64_t generation = 0;  // read-only: the file identity it was opened in
    // Read-only: a copy of the object (kSnapshot, see Snapshot). The images
    // view: a NAME.png being read (its PNG) or written (the picture's bytes,
    // stored as NAME at the close while `unsaved`).
    enum class Kind { kObject, kSnapshot, kPng, kPicture } kind = Kind::kObject;
    std::vector<uint8_t> bytes;
    Inode inode{};  // kSnapshot: the copy's attributes
  };

  // The storage a request works on: the mount's own (read-write) or one
  // opened for this request (read-only). Null with -errno in `result`.
  UI_STORAGE* Storage(int& result);
  void EndRequest();
  void CheckIdentity();
  int Steady();
  int Snapshot(const char* path, OpenFile& file);

  int Lookup(const char* path, Node& node);
  int LookupParent(const char* path, Node& parent, std::string& leaf);
  int LoadDirectory(InodeNumber inode, Directory*& directory);
  int InodeOf(InodeNumber number, Inode& inode);
  void Fill(InodeNumber number, const Inode& inode, struct stat* info) const;
  static Listed ListedOf(InodeNumber number, const Inode& inode);
  // A write handle (read-write) or a read handle on an open file's object.
  int Attach(const DirectoryEntry& entry, bool write, std::unique_ptr<UI_STORAGE_ITEM>& item);

  // Read-write helpers.
  int CheckNewName(const std::string& leaf) const;
  int LibraryPath(const char* path, std::string& result) const;
  int EnterDirectory(const std::string& libraryPath);
  void LeaveDirectory();
  int Save();
  // After a change was made: noted for the next save, or saved now with
  // syncEveryChange_. 0 or -errno.
  int Changed();
  void NoteChange();
  // A changing call that failed with library `code`: the errno to answer,
  // ending the session when the call left the storage changed in part.
  int Failed(const std::string& what, const std::string& path, int code);
  void EndSession(const std::string& why);
  bool StillTheFile() const;
  int WriteUnsaved(std::string& copy);
  int RemoveLeftovers(int& removed);
  std::string HiddenRecordName() const;
  void WriteHiddenRecord();
  void NoteHidden(const std::string& leaf, const std::string& libraryPath, InodeNumber object);
  void HiddenGone(const std::string& libraryPath);
  int SetId(const char* path, const Node& node, uint16_t id);
  void Served(const std::string& path);
  int Failure(const std::string& what, const std::string& path, int code);
  void Forget(InodeNumber directory) { directories_.erase(directory); }
  // Read-write: what the kernel knows of names of objects with more than
  // one link (mount_saving.cpp).
  void NameShown(InodeNumber object, uint16_t links, const std::string& path);
  void ObjectChanged(InodeNumber object, const std::string& through);
  void NameGone(InodeNumber object, const std::string& path);
  void NamesMoved(const std::string& from, const std::string& to);

  // The images view (mount_images.cpp). A path that names no entry may name
  // an image's NAME.png: `node` is then the image object's.
  const std::vector<uint8_t>* RenderOf(const DirectoryEntry& entry, const Inode& inode);
  int LookupPng(const char* path, Node& node, Inode& inode, const std::vector<uint8_t>*& png);
  int PngAttr(const char* path, const OpenFile* open, struct stat* info);
  void AddPngListing(const Child& child, const Directory& directory, std::vector<Listed>& listing);
  int OpenPng(const char* path, int flags, uint64_t& handle);
  bool CreatesPicture(const char* path, int& result, uint64_t& handle);
  // The object a picture written to `path` (DIR/X.png) is stored as: X where
  // an entry X exists, else the image name `import` gives the file X.png.
  // Empty for a path that is no X.png or whose image name would be empty.
  std::string PictureTarget(const char* path);
  int StorePicture(OpenFile& file);
  // Converts `picture` and stores it as PictureTarget(path): 0 or -errno.
  int StoreImage(const std::string& path, const std::vector<uint8_t>& picture);
  // A plain file renamed to X.png (rsync's temporary file): stored as an
  // image as a picture written to X.png is, then its old name removed.
  int RenameToPicture(const Node& source, const char* from, const char* to, bool noReplace);

  const std::string hostFile_;
  const bool writable_;
  Logger log_;
  std::unique_ptr<UI_STORAGE> storage_;     // read-write: the whole life
  std::unique_ptr<UI_STORAGE> requestOne_;  // read-only: the held storage (see kReaderHold)
  std::chrono::steady_clock::time_point requestOpened_{};
  std::unique_ptr<ImagesView> images_;      // -o images
  std::unordered_map<InodeNumber, Directory> directories_;
  std::unordered_map<InodeNumber, Inode> inodes_;  // read-only only
  // Read-only: objects whose block map was checked (see Read).
  std::unordered_set<InodeNumber> verified_;
  std::unordered_map<uint64_t, OpenFile> files_;
  uint64_t nextHandle_ = 1;
  bool unsaved_ = false;  // something changed since the last save
  std::chrono::steady_clock::time_point unsavedSince_{};
  bool syncEveryChange_ = false;
  bool broken_ = false;  // the session ended: every request gets EIO
  std::function<void()> firstChange_;
  // Read-only: paths answered since the file last changed, and those to be
  // dropped from the kernel's caches because it did.
  std::unordered_set<std::string> served_;
  std::vector<std::string> changedPaths_;
  // Read-write: every name the kernel was given of each object that had more
  // than one link then (or got one since), and the names to drop.
  std::unordered_map<InodeNumber, std::vector<std::string>> linkedNames_;
  std::vector<std::string> staleNames_;
  // Read-write: the library paths of the files this mount's libfuse hid
  // (unlinked while open), with their objects, as recorded beside the file.
  std::vector<std::pair<std::string, InodeNumber>> hidden_;
  // Read-only: the identity of the file the caches describe.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const Identity& other) const;
  } identity_;
  uint64_t generation_ = 0;
  uid_t owner_;
  gid_t group_;
};

// Maps a library code to the errno a program expects (without the sign).
int ErrnoOf(int code);

}  // namespace stowtool
