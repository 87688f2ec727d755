// The FUSE side of `stowtool mount`: see mount_fuse.hpp.
//
// - libfuse3's high-level (path) interface: a path is what the library's
//   operations take. Inode numbers come from the storage (use_ino), so hard
//   links show as such. The loop runs several threads, but `gate` lets only
//   one request at a time near the MountedStorage (the storage library
//   serves one thread); the threads are there so that a request may wait in
//   the kernel (dropping cached pages, see Answer) while another is served.
// - The kernel keeps attributes and names for a second. Read-write, a change
//   through one name of an object drops what the kernel keeps of its other
//   names before the change is answered (MountedStorage::TakeStaleNames).
//   Read-only, each open file is served from a copy of its object taken at
//   the open with direct I/O, so the kernel keeps no pages of it
//   (MountedStorage::Snapshot). Without -o sync and
//   views there is no flush handler, so close(2) does not wait for this
//   process at all.
// - One background thread, the keeper, works beside the loop; `gate` lets
//   only one of them at a time near the MountedStorage. Read-write, it saves
//   `commit` seconds after the first change not yet saved. Read-only, it
//   closes the storage that a burst of requests kept open once its time is
//   up (MountedStorage::kReaderHold), and it looks at the storage file every
//   50 ms and, once another program saved into it, drops the kernel's cached
//   attributes and pages of every path served (fuse_invalidate_path, outside
//   `gate`: the kernel may wait for a read this loop is answering), so no
//   reader sees new bytes cut to an old size.
// - An unlinked file that is still open is kept by libfuse under a hidden
//   name (.fuse_hidden...) until its last close, as POSIX wants it readable.
// - Logging: with -f every message goes to standard error; in the background
//   messages go to standard error until the mount stands, then to syslog
//   (facility user, "stowtool-mount").
// - Saves: fsync, fdatasync and fsync of a folder (sync FOLDER) wait for a
//   durable save of everything; the kernel does not pass syncfs(2) (`sync`,
//   `sync -f`) to a FUSE file system, so those wait for nothing and the
//   commit interval applies. With -o sync, each close(2) of a written file
//   saves (flush, which close waits for, not release, sent after it).
//   Unmounting and SIGTERM/SIGINT/SIGHUP end the loop; the kernel lets go,
//   then the last save is made, tried again until it succeeds or its
//   changes are written beside the file (MountedStorage::Finish); the exit
//   status tells whether it reached the file.
#define FUSE_USE_VERSION 31
#include "mount/mount_fuse.hpp"

#include <fuse.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "access/messages.hpp"
#include "mount/mount_fs.hpp"

// Leak checking (sanitizer builds): libfuse keeps the record of an
// interrupt whose request it never sees again (a reader killed while it
// waited on the mount) past the session's end; that memory is libfuse's.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }
#endif

namespace stowtool {
namespace {

MountedStorage* Fs() { return static_cast<MountedStorage*>(fuse_get_context()->private_data); }

std::mutex gate;
using Hold = std::lock_guard<std::mutex>;

void* Init(struct fuse_conn_info* connection, struct fuse_config* config) {
  // An open with O_TRUNC then empties the file by a truncate request of its
  // own; with libfuse's default the open alone would carry it, and the
  // path interface's open does not empty anything.
  connection->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  config->use_ino = 1;
  config->readdir_ino = 1;
  config->hard_remove = 0;
  config->nullpath_ok = 0;
  // The kernel keeps attributes and names for a second (libfuse's default).
  // Read-write, every change passes through this mount, and a change
  // through one name drops what the kernel keeps of the object's other
  // names (Answer). An image's NAME.png changes with NAME without a request
  // of its own, so with views the kernel keeps no attributes.
  auto* fs = static_cast<MountedStorage*>(fuse_get_context()->private_data);
  if (fs->writable() && fs->showsImages()) config->attr_timeout = 0;
  return fs;
}

// A request that may change an object: its work under `gate`, then, before
// it is answered, the kernel drops its cached attributes and pages of the
// object's other names. That happens outside `gate`: dropping pages waits
// for reads of them in flight, which other threads of the loop answer.
template <typename Work>
int Answer(Work work) {
  std::vector<std::string> stale;
  int result = 0;
  {
    Hold hold(gate);
    result = work(*Fs());
    Fs()->TakeStaleNames(stale);
  }
  for (const std::string& path : stale) fuse_invalidate_path(fuse_get_context()->fuse, path.c_str());
  return result;
}

int GetAttr(const char* path, struct stat* info, struct fuse_file_info* file) {
  Hold hold(gate);
  return Fs()->GetAttr(path, info, file != nullptr ? file->fh : 0);
}

// A directory is listed once, at opendir, into a snapshot that readdir hands
// out by position: entries then carry real offsets, which is what lets
// libfuse pass each one's attributes and lookup to the kernel (readdirplus).
// Without offsets it sends names only and `ls -l` costs a lookup per file.
// The snapshot also gives POSIX's rule for a directory changed while it is
// read: every entry present at opendir is returned exactly once.
using Listing = std::vector<MountedStorage::Listed>;

int OpenDir(const char* path, struct fuse_file_info* file) {
  try {
    auto listing = std::make_unique<Listing>();
    Hold hold(gate);
    int result = Fs()->ListDirectory(path, *listing);
    if (result == 0) file->fh = reinterpret_cast<uint64_t>(listing.release());
    return result;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* file,
            enum fuse_readdir_flags flags) {
  const Listing& items = *reinterpret_cast<const Listing*>(file->fh);
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  struct stat info;
  for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < items.size(); ++i) {
    const MountedStorage::Listed& item = items[i];
    if (item.readable) Fs()->FillListed(item, &info);
    const auto fillFlags = plus && item.readable ? FUSE_FILL_DIR_PLUS : static_cast<enum fuse_fill_dir_flags>(0);
    if (fill(buffer, item.name.c_str(), item.readable ? &info : nullptr, static_cast<off_t>(i + 1), fillFlags))
      break;
  }
  return 0;
}

int ReleaseDir(const char*, struct fuse_file_info* file) {
  delete reinterpret_cast<Listing*>(file->fh);
  return 0;
}

int Open(const char* path, struct fuse_file_info* file) {
  uint64_t handle = 0;
  Hold hold(gate);
  int result = Fs()->Open(path, file->flags, handle);
  if (result == 0) file->fh = handle;
  // Read-only files are read from a copy (MountedStorage::Snapshot): the
  // kernel keeps no pages and no size of its own for them.
  if (result == 0 && !Fs()->writable()) file->direct_io = 1;
  return result;
}

int Create(const char* path, mode_t, struct fuse_file_info* file) {
  uint64_t handle = 0;
  Hold hold(gate);
  int result = Fs()->Create(path, handle);
  if (result == 0) file->fh = handle;
  return result;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  Hold hold(gate);
  return Fs()->Read(path, file->fh, buffer, size, offset);
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  return Answer([&](MountedStorage& fs) { return fs.Write(path, file->fh, buffer, size, offset); });
}

int Truncate(const char* path, off_t size, struct fuse_file_info* file) {
  return Answer([&](MountedStorage& fs) {
    return fs.Truncate(path, size, file != nullptr ? file->fh : 0, file != nullptr);
  });
}

int Flush(const char*, struct fuse_file_info* file) {
  Hold hold(gate);
  return Fs()->Flush(file->fh);
}
int Release(const char*, struct fuse_file_info* file) {
  Hold hold(gate);
  return Fs()->Release(file->fh);
}
int Fsync(const char*, int, struct fuse_file_info* file) {
  Hold hold(gate);
  return Fs()->Fsync(file->fh);
}
// fsync of a folder: everything is saved, as for a file.
int FsyncDir(const char*, int, struct fuse_file_info*) {
  Hold hold(gate);
  return Fs()->Sync();
}
int MakeDirectory(const char* path, mode_t) {
  Hold hold(gate);
  return Fs()->MakeDirectory(path);
}
int Unlink(const char* path) {
  return Answer([&](MountedStorage& fs) { return fs.Unlink(path); });
}
int RemoveDirectory(const char* path) {
  Hold hold(gate);
  return Fs()->RemoveDirectory(path);
}
int Rename(const char* from, const char* to, unsigned int flags) {
  return Answer([&](MountedStorage& fs) { return fs.Rename(from, to, flags); });
}
int Link(const char* existing, const char* created) {
  return Answer([&](MountedStorage& fs) { return fs.Link(existing, created); });
}
int StatFs(const char*, struct statvfs* info) {
  Hold hold(gate);
  return Fs()->StatFs(info);
}

int SetTimes(const char* path, const struct timespec times[2], struct fuse_file_info*) {
  return Answer([&](MountedStorage& fs) { return fs.SetTimes(path, times); });
}

// Modes and owners are not stored: changing them succeeds without effect
// (on a read-only mount the kernel answers EROFS first).
int Chmod(const char*, mode_t, struct fuse_file_info*) { return Fs()->writable() ? 0 : -EROFS; }
int Chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return Fs()->writable() ? 0 : -EROFS; }

// The storage holds folders and plain objects only. Symbolic links and special
// files are refused with EPERM, as the kernel refuses them on a file system
// that has no such files (FAT); without these handlers libfuse would answer
// ENOSYS, "Function not implemented". Regular files are made through create.
int SymbolicLink(const char*, const char*) { return -EPERM; }
int MakeNode(const char*, mode_t, dev_t) { return -EPERM; }

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  Hold hold(gate);
  return Fs()->GetXattr(path, name, value, size);
}
int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  Hold hold(gate);
  return Fs()->SetXattr(path, name, value, size, flags);
}
int ListXattr(const char* path, char* list, size_t size) {
  Hold hold(gate);
  return Fs()->ListXattr(path, list, size);
}
int RemoveXattr(const char* path, const char* name) {
  Hold hold(gate);
  return Fs()->RemoveXattr(path, name);
}

struct fuse_operations Operations(const MountedStorage& fs) {
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  // Only a save at every close (-o sync) and a picture stored at its close
  // need the close's flush; without a handler the kernel stops sending it.
  if (fs.writable() && (fs.syncsEveryChange() || fs.showsImages())) ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.fsyncdir = FsyncDir;
  ops.mkdir = MakeDirectory;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDirectory;
  ops.rename = Rename;
  ops.link = Link;
  ops.symlink = SymbolicLink;
  ops.mknod = MakeNode;
  ops.statfs = StatFs;
  ops.utimens = SetTimes;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.getxattr = GetXattr;
  ops.setxattr = SetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  return ops;
}

// A mount option value: ',' and '\' escaped as libfuse reads them.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool useSyslog = false;

void Log(const std::string& line) {
  if (useSyslog) {
    syslog(LOG_ERR, "%s", line.c_str());
    return;
  }
  std::string text = "stowtool mount: " + line + "\n";
  WriteAll(STDERR_FILENO, text.data(), text.size());
}

// A signal while the last save is tried again: write the changes beside the
// file now.
volatile sig_atomic_t hurried = 0;

// The thread beside the loop (see the top of this file).
class Keeper {
 public:
  Keeper(MountedStorage& fs, struct fuse* fuse, int commitSeconds)
      : fs_(fs), fuse_(fuse), commit_(commitSeconds) {
    fs_.SetFirstChangeListener([this] { wake_.notify_one(); });
    thread_ = std::thread([this] { fs_.writable() ? Save() : Watch(); });
  }
  ~Keeper() {
    {
      Hold hold(gate);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    Hold hold(gate);
    fs_.SetFirstChangeListener(nullptr);
  }

 private:
  void Save() {
    std::unique_lock<std::mutex> lock(gate);
    while (!stop_) {
      if (!fs_.Unsaved()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = fs_.UnsavedSince() + commit_;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      fs_.Sync();  // a failure is logged, and the changes wait for the next try
    }
  }
  void Watch() {
    std::unique_lock<std::mutex> lock(gate);
    constexpr std::chrono::milliseconds kLook{50};
    auto look = std::chrono::steady_clock::now() + kLook;
    while (!stop_) {
      wake_.wait_until(lock, std::min(look, fs_.ReaderDue()));
      if (stop_) break;
      fs_.CloseHeldReader();
      if (std::chrono::steady_clock::now() < look) continue;
      look = std::chrono::steady_clock::now() + kLook;
      std::vector<std::string> paths = fs_.TakeChangedPaths();
      if (paths.empty()) continue;
      lock.unlock();
      for (const std::string& path : paths) fuse_invalidate_path(fuse_, path.c_str());
      lock.lock();
    }
  }

  MountedStorage& fs_;
  struct fuse* fuse_;
  const std::chrono::seconds commit_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Mounts and serves; `ready` (a pipe's write end, or -1) gets one byte once
// the mount stands. The exit status.
int Serve(const MountRequest& request, int ready) {
  MountedStorage fs(request.hostFile, request.options.writable, Log);
  fs.SetSyncEveryChange(request.options.syncEveryChange);
  if (request.options.images) fs.ShowImages(request.convertPicture);
  std::string message;
  if (int code = fs.Start(message)) {
    ReportMessage("mount", Printable(request.hostFile), message);
    (void)code;
    return kExitFailure;
  }
  struct fuse_operations ops = Operations(fs);
  std::string options = "fsname=" + Escaped(request.hostFile) + ",subtype=stow,default_permissions";
  if (!request.options.writable) options += ",ro";
  if (request.options.allowOther) options += ",allow_other";
  const char* arguments[] = {"stowtool", "-o", options.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, &fs);
  fuse_opt_free_args(&args);  // what fuse_new added to them
  if (fuse == nullptr) {
    ReportMessage("mount", Printable(request.mountPoint), "FUSE could not be set up");
    return kExitFailure;
  }
  if (fuse_mount(fuse, request.mountPoint.c_str()) != 0) {
    ReportMessage("mount", Printable(request.mountPoint),
                  "cannot mount here (is /dev/fuse present and fusermount3 installed?)");
    fuse_destroy(fuse);
    return kExitFailure;
  }
  struct fuse_session* session = fuse_get_session(fuse);
  fuse_set_signal_handlers(session);
  if (ready >= 0) {
    // The mount stands: the parent may end, and this process leaves the
    // terminal.
    useSyslog = true;
    openlog("stowtool-mount", LOG_PID, LOG_USER);
    setsid();
    if (chdir("/") != 0) {
    }
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    char byte = 0;
    (void)!::write(ready, &byte, 1);
    ::close(ready);
  }
  int loop = 0;
  int finished = 0;
  {
    Keeper keeper(fs, fuse, request.options.commitSeconds);
    // Several threads, so that a request waiting in the kernel for pages to
    // be dropped (Answer) never holds up the read that frees them.
    loop = fuse_loop_mt(fuse, 0);
  }
  // The kernel lets go first (after fusermount3 -u it already has), so that
  // no program waits on the mount while its last save is tried again.
  fuse_remove_signal_handlers(session);
  fuse_unmount(fuse);
  hurried = 0;
  struct sigaction hurry {};
  hurry.sa_handler = [](int) { hurried = 1; };
  sigemptyset(&hurry.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &hurry, nullptr);
  {
    Hold hold(gate);
    finished = fs.Finish([] { return hurried != 0; }, Log);
  }
  if (finished != 0) Log(Printable(request.hostFile) + ": the last changes could not be saved into it");
  fuse_destroy(fuse);
  // The loop ends with 0 at an unmount, or with the number of the signal
  // that asked it to.
  const bool asked = loop == 0 || loop == SIGTERM || loop == SIGINT || loop == SIGHUP;
  return asked && finished == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int ServeMount(const MountRequest& request) {
  if (request.foreground) return Serve(request, -1);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ReportError("mount", "pipe", errno);
    return kExitFailure;
  }
  pid_t child = fork();
  if (child < 0) {
    ReportError("mount", "fork", errno);
    return kExitFailure;
  }
  if (child == 0) {
    ::close(pipeEnds[0]);
    _exit(Serve(request, pipeEnds[1]));
  }
  ::close(pipeEnds[1]);
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(pipeEnds[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(pipeEnds[0]);
  if (got == 1) return kExitOk;
  // The child ended before the mount stood; it said why.
  int status = 0;
  waitpid(child, &status, 0);
  return kExitFailure;
}

}  // namespace stowtool
