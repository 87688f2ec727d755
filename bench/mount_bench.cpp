// pixstow_mount_bench: `stowtool mount` against stowtool's own verbs, as
// whole processes on both sides, each repetition on a fresh mount (the
// kernel's and the mount's caches start cold; mounting and unmounting are
// not timed).
//
// - Usage: pixstow_mount_bench [--repetitions=N] [--work_dir=FOLDER]
//   (default 5 repetitions; without --work_dir a folder under $TMPDIR).
// - M1: `cat` of a 4 MiB object through a read-only mount against
//   `stowtool cat`; target 2x.
// - M2: `ls -l` of a folder of 1,000 objects through a read-only mount
//   against `stowtool ls -l`; target 2x.
// - M3: `cp -r` of 1,000 icon-sized files (1,028 bytes) into a read-write
//   mount with -o sync against 1,000 `stowtool put` runs; each closed file
//   and each put is one save, durable on both sides; target 1x.
// - M4: `cp -r` of a tree of 756 files (5.1 MB, 36 folders) into a
//   read-write mount (default options) against into a folder of the host's
//   file system, each followed by the call that makes the copy durable:
//   `sync FOLDER` on the mount (fsync of a folder saves everything; the
//   kernel does not pass syncfs(2) to a FUSE file system), `sync -f FOLDER`
//   (syncfs) on the host; target 3x.
// - M5: `cat` of every file of that tree (one cat, through xargs), read
//   back through a fresh read-write mount against from the host folder;
//   target 2x. M6: the same through a fresh read-only mount, which keeps the
//   storage file open for 20 ms at most at a time (so that other programs
//   may save into it meanwhile); target 2x.
// - The peer of M1-M3 is stowtool, of M4-M5 the host's file system.
// - Both sides' results are read back and compared, and every storage file
//   written is checked with `stowtool check`; the exit status is 1 when any
//   of that fails (the targets show in the table only).
// - Prints one Markdown table of medians, ratios and targets.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kStowtool = STOWTOOL_BINARY;

// Runs a program with standard output to `output` (or /dev/null); its status.
int Run(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
  pid_t child = fork();
  if (child == 0) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool IsMountPoint(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == path) return true;
  }
  return false;
}

// A mount for the life of the object (stowtool mount -f in a child).
class Mount {
 public:
  Mount(const std::string& file, const std::string& point, bool writable, const std::string& options = "")
      : point_(point) {
    const std::string mode = std::string(writable ? "rw" : "ro") + (options.empty() ? "" : "," + options);
    pid_ = fork();
    if (pid_ == 0) {
      execl(kStowtool, kStowtool, "mount", "-o", mode.c_str(), "-f", file.c_str(), point.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && !IsMountPoint(point); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok_ = IsMountPoint(point);
  }
  ~Mount() {
    Run({"fusermount3", "-u", point_});
    int status = 0;
    waitpid(pid_, &status, 0);
    ok_ = ok_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool ok() const { return ok_; }

 private:
  std::string point_;
  pid_t pid_;
  bool ok_ = false;
};

std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Row {
  std::string workload;
  double mount;
  double peer;
  double target;
};

bool failed = false;

void Fail(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  failed = true;
}

void Check(const std::string& file) {
  if (Run({kStowtool, "check", file}) != 0) Fail("stowtool check " + file);
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  std::string work;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--repetitions=", 0) == 0) repetitions = std::max(1, std::atoi(argument.c_str() + 14));
    if (argument.rfind("--work_dir=", 0) == 0) work = argument.substr(11);
  }
  if (work.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/pixstow-mount-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    work = pattern;
  }
  fs::create_directories(work);
  const std::string point = work + "/mnt";
  fs::create_directories(point);
  std::vector<Row> rows;

  // M1: a 4 MiB object.
  {
    const std::string file = work + "/m1.dat";
    const std::string input = work + "/m1.input";
    WriteFile(input, Bytes(4 << 20, 1));
    Run({kStowtool, "new", file});
    Run({kStowtool, "put", file + "~BIG", input});
    std::vector<double> mount;
    std::vector<double> peer;
    for (int r = 0; r < repetitions; ++r) {
      {
        Mount m(file, point, false);
        if (!m.ok()) Fail("mount for M1");
        mount.push_back(Seconds([&] { Run({"cat", point + "/BIG"}, work + "/m1.out"); }));
      }
      if (ReadFile(work + "/m1.out") != ReadFile(input)) Fail("M1 through the mount read other bytes");
      peer.push_back(Seconds([&] { Run({kStowtool, "cat", file + "~BIG"}, work + "/m1.peer"); }));
      if (ReadFile(work + "/m1.peer") != ReadFile(input)) Fail("M1 stowtool cat read other bytes");
    }
    rows.push_back({"M1 read 4 MiB object: mount (cat) vs stowtool cat", Median(mount), Median(peer), 2.0});
    Check(file);
  }

  // M2: a folder of 1,000 objects.
  {
    const std::string file = work + "/m2.dat";
    const std::string source = work + "/m2.src/D";
    fs::create_directories(source);
    for (int i = 0; i < 1000; ++i) WriteFile(source + "/OBJ" + std::to_string(i), Bytes(1028, static_cast<uint32_t>(i)));
    Run({kStowtool, "new", file});
    {
      Mount m(file, point, true);
      if (!m.ok()) Fail("mount for M2's set-up");
      Run({"cp", "-r", source, point + "/D"});
    }
    std::vector<double> mount;
    std::vector<double> peer;
    for (int r = 0; r < repetitions; ++r) {
      {
        Mount m(file, point, false);
        if (!m.ok()) Fail("mount for M2");
        mount.push_back(Seconds([&] { Run({"ls", "-l", point + "/D"}, work + "/m2.out"); }));
      }
      peer.push_back(Seconds([&] { Run({kStowtool, "ls", "-l", file + "~D"}, work + "/m2.peer"); }));
      // ls -l prints "total N" and a line per object; stowtool a heading and a line per object.
      auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
      if (lines(ReadFile(work + "/m2.out")) != 1001 || lines(ReadFile(work + "/m2.peer")) != 1001)
        Fail("M2 listed other than 1,000 objects");
    }
    rows.push_back({"M2 ls -l of 1,000 objects: mount vs stowtool ls -l", Median(mount), Median(peer), 2.0});
    Check(file);
  }

  // M3: 1,000 icon-sized files in.
  {
    const std::string source = work + "/m3.src/ICONS";
    fs::create_directories(source);
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
      names.push_back("ICON" + std::to_string(i));
      WriteFile(source + "/" + names.back(), Bytes(1028, static_cast<uint32_t>(i + 7)));
    }
    std::vector<double> mount;
    std::vector<double> peer;
    for (int r = 0; r < repetitions; ++r) {
      const std::string viaMount = work + "/m3-mount.dat";
      const std::string viaPut = work + "/m3-put.dat";
      fs::remove(viaMount);
      fs::remove(viaPut);
      Run({kStowtool, "new", viaMount});
      Run({kStowtool, "new", viaPut});
      Run({kStowtool, "mkdir", viaPut + "~ICONS"});
      {
        Mount m(viaMount, point, true, "sync");
        if (!m.ok()) Fail("mount for M3");
        mount.push_back(Seconds([&] {
          if (Run({"cp", "-r", source, point + "/ICONS"}) != 0) Fail("M3 cp -r");
        }));
      }
      peer.push_back(Seconds([&] {
        for (const std::string& name : names)
          if (Run({kStowtool, "put", viaPut + "~ICONS~" + name, source + "/" + name}) != 0) Fail("M3 put");
      }));
      for (const std::string& file : {viaMount, viaPut}) {
        Check(file);
        for (int i = 0; i < 1000; i += 111) {
          Run({kStowtool, "cat", file + "~ICONS~" + names[static_cast<size_t>(i)]}, work + "/m3.out");
          if (ReadFile(work + "/m3.out") != ReadFile(source + "/" + names[static_cast<size_t>(i)]))
            Fail("M3 read back other bytes from " + file);
        }
      }
    }
    rows.push_back({"M3 cp -r 1,000 icon files into -o rw vs 1,000 stowtool put", Median(mount), Median(peer), 1.0});
  }

  // M4 and M5: a tree of 756 files, 5.1 MB.
  {
    const std::string source = work + "/m4.src";
    fs::remove_all(source);
    const size_t sizes[] = {0, 120, 1028, 2900, 5377, 8000, 12500, 17000, 300};
    std::vector<std::string> folders = {source};
    fs::create_directories(source);
    size_t total = 0;
    for (int i = 0; i < 756; ++i) {
      if (i % 21 == 20) {
        folders.push_back(folders[static_cast<size_t>(i) % folders.size()] + "/dir" + std::to_string(i));
        fs::create_directories(folders.back());
      }
      const size_t size = sizes[static_cast<size_t>(i) % std::size(sizes)] + static_cast<size_t>(i % 50);
      WriteFile(folders[static_cast<size_t>(i * 7) % folders.size()] + "/file" + std::to_string(i) + ".dat",
                Bytes(size, static_cast<uint32_t>(i + 11)));
      total += size;
    }
    const std::string file = work + "/m4.dat";
    const std::string host = work + "/m4.host";
    auto catAll = [](const std::string& folder) {
      return Run({"sh", "-c", "find \"$0\" -type f -print0 | xargs -0 cat", folder}, "/dev/null");
    };
    std::vector<double> copyMount, copyHost, readMount, readOnlyMount, readHost;
    for (int r = 0; r < repetitions; ++r) {
      fs::remove(file);
      Run({kStowtool, "new", file});
      {
        Mount m(file, point, true);
        if (!m.ok()) Fail("mount for M4");
        copyMount.push_back(Seconds([&] {
          if (Run({"cp", "-r", source, point + "/tree"}) != 0) Fail("M4 cp -r into the mount");
          if (Run({"sync", point + "/tree"}) != 0) Fail("M4 sync of the mount");
        }));
      }
      fs::remove_all(host);
      copyHost.push_back(Seconds([&] {
        if (Run({"cp", "-r", source, host}) != 0) Fail("M4 cp -r into the host folder");
        if (Run({"sync", "-f", host}) != 0) Fail("M4 sync -f of the host folder");
      }));
      Check(file);
      {
        Mount m(file, point, true);
        if (!m.ok()) Fail("mount for M5");
        readMount.push_back(Seconds([&] {
          if (catAll(point + "/tree") != 0) Fail("M5 cat through the mount");
        }));
        if (r == 0 && Run({"diff", "-r", source, point + "/tree"}) != 0) Fail("M4 the mount holds another tree");
      }
      {
        Mount m(file, point, false);
        if (!m.ok()) Fail("mount for M6");
        readOnlyMount.push_back(Seconds([&] {
          if (catAll(point + "/tree") != 0) Fail("M6 cat through the read-only mount");
        }));
      }
      readHost.push_back(Seconds([&] {
        if (catAll(host) != 0) Fail("M5 cat from the host folder");
      }));
    }
    const std::string tree = "756 files (" + std::to_string(total / 1000) + " kB)";
    rows.push_back({"M4 cp -r + sync of " + tree + ": mount vs host folder", Median(copyMount), Median(copyHost), 3.0});
    rows.push_back({"M5 cat of every file of M4: -o rw mount vs host folder", Median(readMount), Median(readHost), 2.0});
    rows.push_back({"M6 cat of every file of M4: -o ro mount vs host folder", Median(readOnlyMount), Median(readHost), 2.0});
  }

  std::printf("| Workload | mount | peer | ratio | target | held |\n|---|---:|---:|---:|---:|---|\n");
  int held = 0;
  for (const Row& row : rows) {
    double ratio = row.mount / row.peer;
    bool ok = ratio <= row.target;
    held += ok ? 1 : 0;
    std::printf("| %s | %.2f ms | %.2f ms | %.2f | <= %.2f | %s |\n", row.workload.c_str(), row.mount * 1e3,
                row.peer * 1e3, ratio, row.target, ok ? "yes" : "NO");
  }
  std::printf("\nTargets held: %d of %zu. Medians of %d repetitions; whole processes on both sides.\n", held,
              rows.size(), repetitions);
  return failed ? 1 : 0;
}
