// Fuzz target: library operations decoded from the input, on a valid storage.
//
// Input: the first byte picks the cache size; then each operation is an
// opcode byte followed by its operands (names from a small pool, so that
// operations meet each other's objects). A model of the tree (directories,
// objects and their bytes, links sharing content) predicts whether each
// operation may succeed and what every object holds. Findings:
//   - an operation whose outcome differs from the model's prediction;
//   - bytes read back that differ from the bytes written;
//   - after every save: the saved file or a backup that the check does not
//     find consistent, or a saved file whose tree and content differ from the
//     model as it was at that save;
//   - a working copy or temporary file left after the storage is destroyed.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz/targets.hpp"
#include "fuzz/walk.hpp"
#include "storage/ui_storage.hpp"
#include "stowtool/check.hpp"

namespace fuzz {

namespace {

using Content = std::shared_ptr<std::vector<uint8_t>>;

struct Node {
  bool directory = false;
  Content content;  // objects only; links share it
};

// The tree as the operations so far should have left it; "~" is the root.
struct Model {
  std::map<std::string, Node> nodes;

  bool IsDirectory(const std::string& path) const {
    if (path == "~") return true;
    auto found = nodes.find(path);
    return found != nodes.end() && found->second.directory;
  }
  bool IsObject(const std::string& path) const {
    auto found = nodes.find(path);
    return found != nodes.end() && !found->second.directory;
  }
  bool Exists(const std::string& path) const { return path == "~" || nodes.count(path) != 0; }
  bool HasChildren(const std::string& path) const {
    std::string prefix = path + "~";
    auto next = nodes.upper_bound(path);
    return next != nodes.end() && next->first.compare(0, prefix.size(), prefix) == 0;
  }
  // A copy whose objects do not share content with this one (links inside
  // the copy still share).
  Model DeepCopy() const {
    Model copy;
    std::map<const std::vector<uint8_t>*, Content> made;
    for (const auto& [path, node] : nodes) {
      Node duplicate = node;
      if (node.content) {
        Content& content = made[node.content.get()];
        if (!content) content = std::make_shared<std::vector<uint8_t>>(*node.content);
        duplicate.content = content;
      }
      copy.nodes[path] = duplicate;
    }
    return copy;
  }
};

std::string Parent(const std::string& path) {
  size_t last = path.rfind('~');
  return last == 0 ? "~" : path.substr(0, last);
}

std::string Leaf(const std::string& path) { return path.substr(path.rfind('~') + 1); }

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

const char* const kNames[] = {"A", "B", "C", "D"};

std::string Name(Input& in) { return kNames[in.Byte() % 4]; }

// "~A" or "~A~B": one or two levels below the root.
std::string PathOf(Input& in) {
  uint8_t pick = in.Byte();
  std::string path = std::string("~") + kNames[pick % 4];
  if (pick & 0x10) path += std::string("~") + kNames[(pick >> 2) % 4];
  return path;
}

size_t Length(Input& in) {
  uint8_t kind = in.Byte();
  uint16_t word = in.Word();
  switch (kind % 4) {
    case 0: return word % 256;
    case 1: return word % 1500;
    case 2: return word % 6000;
    default: return 38000 + word % 4000;  // into the double-indirect blocks
  }
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
  return bytes;
}

const char* const kTarget = "sequence";

void Expect(bool condition, const std::string& what) {
  if (!condition) Finding(kTarget, what);
}

void ExpectOutcome(int result, bool expected, const std::string& operation, const UI_STORAGE& s) {
  if ((result == 0) != expected)
    Finding(kTarget, operation + (expected ? " failed, code " + std::to_string(s.error)
                                           : " succeeded where it must not"));
}

// Writes bytes at the handle's position in calls of at most 32,767 bytes.
bool WriteAll(UI_STORAGE_ITEM& item, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    auto count = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 32767));
    if (item.WriteBytes(bytes.data() + done, count) != count) return false;
    done += count;
  }
  return true;
}

bool ReadAll(UI_STORAGE_ITEM& item, std::vector<uint8_t>& bytes) {
  bytes.clear();
  item.position = 0;
  uint8_t chunk[4096];
  for (;;) {
    int16_t got = item.ReadBytes(chunk, sizeof chunk);
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

void ExpectContent(UI_STORAGE& storage, const std::string& path, const std::vector<uint8_t>& expected,
                   const char* where) {
  UI_STORAGE_ITEM item(&storage, path.c_str(), 0, ITEM_READ);
  Expect(item.error == 0, std::string(where) + ": cannot open " + path + ", code " +
                              std::to_string(item.error));
  std::vector<uint8_t> bytes;
  Expect(ReadAll(item, bytes), std::string(where) + ": cannot read " + path);
  Expect(bytes == expected, std::string(where) + ": " + path + " holds " +
                                std::to_string(bytes.size()) + " bytes that differ from the " +
                                std::to_string(expected.size()) + " written");
}

struct Files {
  std::string target = ScratchFile("seq.dat");
  std::string Backup(int n) const { return ScratchFile("seq.BK" + std::to_string(n)); }
  void RemoveAll() const {
    unlink(target.c_str());
    for (int n = 0; n <= 9; ++n) unlink(Backup(n).c_str());
  }
};

std::string Describe(const stowtool::CheckReport& report) {
  std::string text = "status " + std::to_string(report.status) + " " + report.error;
  for (const stowtool::CheckProblem& problem : report.problems)
    text += "\n  " + problem.kind + ": " + problem.detail;
  return text;
}

// The saved file against the check and the model.
void VerifySaved(const Files& files, const Model& model) {
  stowtool::CheckReport report = stowtool::CheckStorage(files.target);
  Expect(report.status == 0, "saved file not consistent: " + Describe(report));
  for (int n = 1; n <= 9; ++n) {
    if (access(files.Backup(n).c_str(), F_OK) != 0) continue;
    stowtool::CheckReport old = stowtool::CheckStorage(files.Backup(n));
    Expect(old.status == 0, "backup " + std::to_string(n) + " not consistent: " + Describe(old));
  }

  UI_STORAGE saved(files.target.c_str(), 0);
  Expect(saved.error == 0, "saved file cannot be opened, code " + std::to_string(saved.error));
  std::vector<WalkedObject> walked = WalkStorage(saved, WalkLimits{8, 100000, 1u << 30});
  std::set<std::string> paths;
  for (const WalkedObject& object : walked) {
    paths.insert(object.path);
    auto node = model.nodes.find(object.path);
    Expect(node != model.nodes.end(), "saved file holds " + object.path + ", never made");
    Expect(node->second.directory == object.directory, "saved file: " + object.path + " changed kind");
    if (!object.directory) {
      Expect(object.readWhole, "saved file: " + object.path + " cannot be read");
      Expect(object.content == *node->second.content,
             "saved file: " + object.path + " differs from what was written");
    }
  }
  for (const auto& [path, node] : model.nodes)
    Expect(paths.count(path) != 0, "saved file lacks " + path);
}

class Run {
 public:
  explicit Run(Input& in) : in_(in) {}

  void Go() {
    files_.RemoveAll();
    Open();
    for (int step = 0; step < 48 && !in_.empty() && storage_; ++step) Step();
    storage_.reset();
    ExpectNoTemporaryFiles(kTarget);
    files_.RemoveAll();
  }

 private:
  void Open() {
    storage_ = std::make_unique<UI_STORAGE>(files_.target.c_str(), STORAGE_OPEN_OR_CREATE);
    Expect(storage_->error == 0, "storage cannot be opened, code " + std::to_string(storage_->error));
    cwd_.assign(1, '~');  // not = "~": GCC 12 at -O3 reports a false -Wrestrict there
  }

  // Where a path leads: a directory part that names no directory means the
  // current directory.
  std::string Effective(const std::string& path) const {
    return model_.IsDirectory(Parent(path)) ? path : JoinPath(cwd_, Leaf(path));
  }

  void Step() {
    UI_STORAGE& s = *storage_;
    s.error = 0;
    switch (in_.Byte() % 10) {
      case 0: {  // make a directory
        std::string path = PathOf(in_), made = Effective(path);
        bool ok = !model_.Exists(made);
        ExpectOutcome(s.MakeDirectory(path.c_str()), ok, "MakeDirectory " + path, s);
        if (ok) model_.nodes[made] = Node{true, nullptr};
        break;
      }
      case 1: {  // create (replacing) and write
        std::string path = PathOf(in_);
        uint16_t id = in_.Byte();
        std::vector<uint8_t> bytes = Pattern(Length(in_), in_.Byte());
        std::string made = Effective(path);
        bool ok = !model_.IsDirectory(made);
        UI_STORAGE_ITEM item(&s, path.c_str(), id, ITEM_WRITE | ITEM_CREATE);
        ExpectOutcome(item.error, ok, "create " + path, s);
        if (!ok) break;
        Expect(WriteAll(item, bytes), "writing " + path + " failed, code " +
                                          std::to_string(item.error) + "/" + std::to_string(s.error));
        Expect(item.Close() == 0, "closing " + path + " failed");
        model_.nodes[made] = Node{false, std::make_shared<std::vector<uint8_t>>(bytes)};
        break;
      }
      case 2: {  // overwrite or extend an existing object from a position in it
        std::string path = PathOf(in_);
        uint16_t where = in_.Word();
        std::vector<uint8_t> bytes = Pattern(Length(in_) % 3000, in_.Byte());
        // A directory opens too (its content is its entries); bytes written
        // into one would break it, so only objects are written.
        if (model_.IsDirectory(Effective(path))) break;
        bool ok = model_.IsObject(Effective(path));
        UI_STORAGE_ITEM item(&s, path.c_str(), 0, ITEM_WRITE);
        ExpectOutcome(item.error, ok, "open " + path, s);
        if (!ok) break;
        std::vector<uint8_t>& content = *model_.nodes[Effective(path)].content;
        size_t position = content.empty() ? 0 : where % (content.size() + 1);
        Expect(item.Size() == content.size(), "open " + path + ": size differs");
        item.position = static_cast<int32_t>(position);
        Expect(WriteAll(item, bytes), "writing into " + path + " failed");
        Expect(item.Close() == 0, "closing " + path + " failed");
        if (content.size() < position + bytes.size()) content.resize(position + bytes.size());
        std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<long>(position));
        break;
      }
      case 3: {  // rename in the current directory
        std::string from = Name(in_), to = Name(in_);
        std::string fromPath = JoinPath(cwd_, from), toPath = JoinPath(cwd_, to);
        bool ok = model_.Exists(fromPath) && !model_.Exists(toPath);
        ExpectOutcome(s.RenameEntry(from.c_str(), to.c_str()), ok,
                      "RenameEntry " + fromPath + " " + to, s);
        if (!ok) break;
        std::map<std::string, Node> moved;
        for (auto it = model_.nodes.begin(); it != model_.nodes.end();) {
          const std::string& path = it->first;
          if (path == fromPath || path.compare(0, fromPath.size() + 1, fromPath + "~") == 0) {
            moved[toPath + path.substr(fromPath.size())] = it->second;
            it = model_.nodes.erase(it);
          } else {
            ++it;
          }
        }
        model_.nodes.merge(moved);
        break;
      }
      case 4: {  // another name for an object
        std::string existing = PathOf(in_), added = PathOf(in_);
        std::string from = Effective(existing), to = Effective(added);
        bool ok = model_.IsObject(from) && !model_.Exists(to);
        ExpectOutcome(s.AddObjectLink(existing.c_str(), added.c_str()), ok,
                      "AddObjectLink " + existing + " " + added, s);
        if (ok) model_.nodes[to] = model_.nodes[from];
        break;
      }
      case 5: {  // erase an object
        std::string path = PathOf(in_), erased = Effective(path);
        bool ok = model_.IsObject(erased);
        ExpectOutcome(s.EraseObject(path.c_str()), ok, "EraseObject " + path, s);
        if (ok) model_.nodes.erase(erased);
        break;
      }
      case 6: {  // erase an empty directory that is not the current one
        std::string path = PathOf(in_), erased = Effective(path);
        bool ok = erased != "~" && model_.IsDirectory(erased) && !model_.HasChildren(erased) &&
                  erased != cwd_;
        ExpectOutcome(s.EraseDirectory(path.c_str()), ok, "EraseDirectory " + path, s);
        if (ok) model_.nodes.erase(erased);
        break;
      }
      case 7: {  // change the current directory
        std::string path = in_.Byte() % 4 == 0 ? std::string("~") : PathOf(in_);
        bool ok = model_.IsDirectory(path);
        ExpectOutcome(s.ChangeCurrentDirectory(path.c_str()), ok, "ChangeCurrentDirectory " + path, s);
        if (ok) cwd_ = path;
        break;
      }
      case 8: {  // save, then look at every file the save left
        int revisions = in_.Byte() % 4;
        Expect(s.SaveStorage(revisions) == 0, "SaveStorage failed, code " + std::to_string(s.error) +
                                                  "/" + std::to_string(s.saveError));
        saved_ = model_.DeepCopy();
        VerifySaved(files_, saved_);
        break;
      }
      case 9: {  // read an object back, or close and reopen (unsaved changes go)
        if (in_.Byte() % 4 != 0) {
          std::string path = PathOf(in_);
          if (model_.IsObject(path)) ExpectContent(s, path, *model_.nodes[path].content, "read");
          break;
        }
        storage_.reset();
        ExpectNoTemporaryFiles(kTarget);
        Open();
        model_ = saved_.DeepCopy();
        break;
      }
    }
  }

  Input& in_;
  Files files_;
  std::unique_ptr<UI_STORAGE> storage_;
  Model model_;
  Model saved_;
  std::string cwd_ = "~";
};

}  // namespace

int SequenceTarget(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const uint16_t kCacheSizes[] = {32, 4, 8, 32};
  UI_STORAGE::defaultCacheSlots = kCacheSizes[in.Byte() % 4];
  Run(in).Go();
  UI_STORAGE::defaultCacheSlots = 32;
  return 0;
}

}  // namespace fuzz
