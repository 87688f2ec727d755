// Fuzz target: library operations decoded from the input, on a valid storage.
//
// Input: the first byte picks the cache size (1 to 4 slots, 8, the default
// 32 or 255); then each operation is an opcode byte followed by its operands
// (names from a small pool, so that operations meet each other's objects). A
// model of the tree (directories, objects and their bytes, links sharing
// content) predicts whether each operation may succeed and what every object
// holds. Besides making, writing (also past the end), renaming, linking,
// erasing and saving, the operations hold handles open with any access flags
// (so that erases and renames meet open directories and objects, and links
// reach open objects), write through handles that may not write, open the
// saved file read-only and try every change there, and run one operation
// with a host call failed or cut short. Findings:
//   - an operation whose outcome differs from the model's prediction (under
//     an injected fault an operation may fail instead of succeeding);
//   - bytes read back that differ from the bytes written (a gap reads as
//     zeros);
//   - after every step: a name of the model that cannot be reached, or a
//     directory whose names differ from the model's (a name twice, say);
//   - after every save: the saved file or a backup that the check does not
//     find consistent, or a saved file whose tree and content differ from the
//     model as it was at that save;
//   - a refused change that changed the file of a read-only storage;
//   - after a failed operation under a fault: a save that succeeds with an
//     inconsistent file, or with a tree other than before the operation;
//   - a working copy or temporary file left after the storage is destroyed.
//
// (Longer than 600 lines: the operations, their decoding and the model they are checked against
// must change together.)
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fuzz/targets.hpp"
#include "fuzz/walk.hpp"
#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"

namespace fuzz {

namespace {

using Content = std::shared_ptr<std::vector<uint8_t>>;

struct Node {
  bool directory = false;
  Content content;  // objects only; links share it
  std::shared_ptr<int> self;  // directories only: what makes one directory
  // What the library opens as one slot: a directory, or an object under any
  // of its names.
  const void* Identity() const { return directory ? static_cast<const void*>(self.get()) : content.get(); }
};

Node NewDirectory() { return Node{true, nullptr, std::make_shared<int>(0)}; }
Node NewObject(std::vector<uint8_t> bytes = {}) {
  return Node{false, std::make_shared<std::vector<uint8_t>>(std::move(bytes)), nullptr};
}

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
  // The same paths, each of the same kind.
  bool SameTree(const Model& other) const {
    if (nodes.size() != other.nodes.size()) return false;
    for (const auto& [path, node] : nodes) {
      auto found = other.nodes.find(path);
      if (found == other.nodes.end() || found->second.directory != node.directory) return false;
    }
    return true;
  }
  std::vector<std::string> Children(const std::string& directory) const;
};

std::string Parent(const std::string& path) {
  size_t last = path.rfind('~');
  return last == 0 ? "~" : path.substr(0, last);
}

std::string Leaf(const std::string& path) { return path.substr(path.rfind('~') + 1); }

std::vector<std::string> Model::Children(const std::string& directory) const {
  std::vector<std::string> names;
  for (const auto& [path, node] : nodes)
    if (Parent(path) == directory) names.push_back(Leaf(path));
  return names;
}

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

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
  }
  return bytes;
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

std::string Describe(const storage::CheckReport& report) {
  std::string text = "status " + std::to_string(report.status) + " " + report.error;
  for (const storage::CheckProblem& problem : report.problems)
    text += "\n  " + problem.kind + ": " + problem.detail;
  return text;
}

// The saved file against the check and the model.
void VerifySaved(const Files& files, const Model& model) {
  storage::CheckReport report = storage::CheckStorage(files.target);
  Expect(report.status == 0, "saved file not consistent: " + Describe(report));
  for (int n = 1; n <= 9; ++n) {
    if (access(files.Backup(n).c_str(), F_OK) != 0) continue;
    storage::CheckReport old = storage::CheckStorage(files.Backup(n));
    Expect(old.status == 0, "backup " + std::to_string(n) + " not consistent: " + Describe(old));
  }

  UI_STORAGE saved(files.target.c_str(), 0);
  Expect(saved.error == 0, "saved file cannot be opened, code " + std::to_string(saved.error));
  std::vector<WalkedObject> walked = WalkStorage(saved, WalkLimits{8, 100000, 1u << 30, 64 * 1024});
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

// The model of what a storage holds, read from it: names of one object
// share their content.
Model ModelOf(UI_STORAGE& storage) {
  Model model;
  std::map<uint32_t, Content> byInode;
  for (const WalkedObject& object : WalkStorage(storage, WalkLimits{8, 100000, 1u << 30, 64 * 1024})) {
    if (object.directory) {
      model.nodes[object.path] = NewDirectory();
      continue;
    }
    Expect(object.readWhole, "after a fault: " + object.path + " cannot be read");
    UI_STORAGE_ITEM item(&storage, object.path.c_str(), 0, 0);
    ObjectStatistics* statistics = item.Statistics();
    Expect(statistics != nullptr, "after a fault: " + object.path + " cannot be opened");
    Content& content = byInode[statistics->inodeNumber];
    if (!content) content = std::make_shared<std::vector<uint8_t>>(object.content);
    model.nodes[object.path] = Node{false, content, nullptr};
  }
  storage.error = 0;
  return model;
}

// A handle held open across operations.
struct Held {
  std::unique_ptr<UI_STORAGE_ITEM> item;
  const void* identity = nullptr;
  bool directory = false;
  bool writable = false;
  Content content;  // objects
};

class Run {
 public:
  explicit Run(Input& in) : in_(in) {}

  void Go() {
    files_.RemoveAll();
    Open();
    for (int step = 0; step < 48 && !in_.empty() && storage_; ++step) {
      Step(in_.Byte() % 16);
      if (storage_) VerifyLive(*storage_, "after a step");
    }
    ReleaseAll();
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

  // Ends the storage (unsaved changes go) and opens the saved file again.
  void Reopen() {
    ReleaseAll();
    storage_.reset();
    ExpectNoTemporaryFiles(kTarget);
    Open();
    model_ = saved_.DeepCopy();
  }

  void ReleaseAll() {
    for (Held& held : held_) Expect(held.item->Close() == 0, "closing a held handle failed");
    held_.clear();
  }

  bool IsHeld(const std::string& path) const {
    auto found = model_.nodes.find(path);
    if (found == model_.nodes.end()) return false;
    for (const Held& held : held_)
      if (held.identity == found->second.Identity()) return true;
    return false;
  }

  // Under an injected fault an operation may fail where it would succeed:
  // what it left is then not known (uncertain_). Returns whether it
  // succeeded.
  bool Outcome(int result, bool expected, const std::string& operation, const UI_STORAGE& s) {
    if ((result == 0) == expected) return result == 0;
    if (faulted_ && expected) {
      uncertain_ = true;
      return false;
    }
    Finding(kTarget, operation + (expected ? " failed, code " + std::to_string(s.error)
                                           : " succeeded where it must not"));
  }
  void Soft(bool condition, const std::string& what) {
    if (!condition && faulted_)
      uncertain_ = true;
    else
      Expect(condition, what);
  }

  // Every name of the model is reached, and every directory lists exactly
  // the names the model gives it, each once.
  void VerifyLive(UI_STORAGE& s, const char* when) {
    s.error = 0;
    std::vector<std::string> directories{"~"};
    for (const auto& [path, node] : model_.nodes)
      if (node.directory) directories.push_back(path);
    for (const std::string& path : directories) {
      DirectoryRef directory = s.ResolveDirectory(path.c_str(), 0);
      Expect(static_cast<bool>(directory), std::string(when) + ": cannot walk to " + path + ", code " +
                                               std::to_string(s.error));
      std::vector<std::string> names;
      directory->position = 0;
      DirectoryEntry entry;
      while (static_cast<uint32_t>(directory->position) < directory->Size()) {
        Expect(directory->ReadEntry(entry) > 0, std::string(when) + ": cannot read " + path);
        names.push_back(entry.name);
      }
      std::vector<std::string> expected = model_.Children(path);
      expected.push_back(".");
      expected.push_back("..");
      std::sort(names.begin(), names.end());
      std::sort(expected.begin(), expected.end());
      Expect(names == expected, std::string(when) + ": " + path + " lists " + std::to_string(names.size()) +
                                    " names, not the " + std::to_string(expected.size()) + " made");
    }
    for (const auto& [path, node] : model_.nodes) {
      if (node.directory) continue;
      UI_STORAGE_ITEM item(&s, path.c_str(), 0, 0);
      Expect(item.error == 0, std::string(when) + ": cannot open " + path + ", code " +
                                  std::to_string(item.error));
      Expect(item.Size() == node.content->size(), std::string(when) + ": " + path + " has another size");
    }
    s.error = 0;
  }

  // Where a path leads: a directory part that names no directory means the
  // current directory.
  std::string Effective(const std::string& path) const {
    return model_.IsDirectory(Parent(path)) ? path : JoinPath(cwd_, Leaf(path));
  }

  void Step(uint8_t op) {
    UI_STORAGE& s = *storage_;
    s.error = 0;
    switch (op) {
      case 0: {  // make a directory
        std::string path = PathOf(in_), made = Effective(path);
        bool ok = !model_.Exists(made);
        if (Outcome(s.MakeDirectory(path.c_str()), ok, "MakeDirectory " + path, s))
          model_.nodes[made] = NewDirectory();
        break;
      }
      case 1: {  // create (replacing) and write
        std::string path = PathOf(in_);
        uint16_t id = in_.Byte();
        std::vector<uint8_t> bytes = Pattern(Length(in_), in_.Byte());
        std::string made = Effective(path);
        // An object that is open cannot be replaced.
        bool ok = !model_.IsDirectory(made) && !IsHeld(made);
        UI_STORAGE_ITEM item(&s, path.c_str(), id, ITEM_WRITE | ITEM_CREATE);
        if (!Outcome(item.error, ok, "create " + path, s)) break;
        Soft(WriteAll(item, bytes), "writing " + path + " failed, code " + std::to_string(item.error) +
                                        "/" + std::to_string(s.error));
        Soft(item.Close() == 0, "closing " + path + " failed");
        if (uncertain_) break;
        model_.nodes[made] = NewObject(bytes);
        break;
      }
      case 2: {  // overwrite or extend an existing object, also past its end
        std::string path = PathOf(in_);
        uint16_t where = in_.Word();
        std::vector<uint8_t> bytes = Pattern(Length(in_) % 3000, in_.Byte());
        // A directory opens too (its content is its entries); bytes written
        // into one would break it, so only objects are written.
        if (model_.IsDirectory(Effective(path))) break;
        bool ok = model_.IsObject(Effective(path));
        UI_STORAGE_ITEM item(&s, path.c_str(), 0, ITEM_WRITE);
        if (!Outcome(item.error, ok, "open " + path, s)) break;
        std::vector<uint8_t>& content = *model_.nodes[Effective(path)].content;
        size_t position = where % (content.size() + 2000);
        Expect(item.Size() == content.size(), "open " + path + ": size differs");
        item.position = static_cast<int32_t>(position);
        Soft(WriteAll(item, bytes), "writing into " + path + " failed");
        Soft(item.Close() == 0, "closing " + path + " failed");
        if (uncertain_) break;
        WriteInto(content, position, bytes);
        break;
      }
      case 3: {  // rename in the current directory
        std::string from = Name(in_), to = Name(in_);
        std::string fromPath = JoinPath(cwd_, from), toPath = JoinPath(cwd_, to);
        bool ok = model_.Exists(fromPath) && !model_.Exists(toPath) && !IsHeld(fromPath);
        if (!Outcome(s.RenameEntry(from.c_str(), to.c_str()), ok, "RenameEntry " + fromPath + " " + to, s))
          break;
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
        if (Outcome(s.AddObjectLink(existing.c_str(), added.c_str()), ok,
                    "AddObjectLink " + existing + " " + added, s))
          model_.nodes[to] = model_.nodes[from];
        break;
      }
      case 5: {  // erase an object that is not open
        std::string path = PathOf(in_), erased = Effective(path);
        bool ok = model_.IsObject(erased) && !IsHeld(erased);
        if (Outcome(s.EraseObject(path.c_str()), ok, "EraseObject " + path, s)) model_.nodes.erase(erased);
        break;
      }
      case 6: {  // erase an empty directory that is not open
        std::string path = PathOf(in_), erased = Effective(path);
        bool ok = erased != "~" && model_.IsDirectory(erased) && !model_.HasChildren(erased) &&
                  erased != cwd_ && !IsHeld(erased);
        if (Outcome(s.EraseDirectory(path.c_str()), ok, "EraseDirectory " + path, s))
          model_.nodes.erase(erased);
        break;
      }
      case 7: {  // change the current directory
        std::string path = in_.Byte() % 4 == 0 ? std::string("~") : PathOf(in_);
        bool ok = model_.IsDirectory(path);
        if (Outcome(s.ChangeCurrentDirectory(path.c_str()), ok, "ChangeCurrentDirectory " + path, s))
          cwd_ = path;
        break;
      }
      case 8: {  // save, then look at every file the save left
        int revisions = in_.Byte() % 4;
        if (!Outcome(s.SaveStorage(revisions), true,
                     "SaveStorage (code " + std::to_string(s.saveError) + ")", s))
          break;
        saved_ = model_.DeepCopy();
        everSaved_ = true;
        if (!faulted_) VerifySaved(files_, saved_);  // else once the fault is gone
        break;
      }
      case 9: {  // read an object back, or close and reopen (unsaved changes go)
        if (in_.Byte() % 4 != 0) {
          std::string path = PathOf(in_);
          if (model_.IsObject(path)) ExpectContent(s, path, *model_.nodes[path].content, "read");
          break;
        }
        Reopen();
        break;
      }
      case 10:
        Hold(s);
        break;
      case 11: {  // write (also past the end) or read through a held handle
        uint8_t pick = in_.Byte();
        uint16_t where = in_.Word();
        std::vector<uint8_t> bytes = Pattern(Length(in_) % 3000, in_.Byte());
        if (held_.empty()) break;
        Held& held = held_[pick % held_.size()];
        if (held.directory) break;
        std::vector<uint8_t> back;
        if (pick & 0x80) {
          Expect(ReadAll(*held.item, back) && back == *held.content, "reading through a held handle");
          break;
        }
        const uint32_t size = held.item->Size();
        held.item->position = static_cast<int32_t>(where % (held.content->size() + 2000));
        if (!held.writable) {
          Expect(held.item->WriteBytes(bytes.data(), static_cast<uint16_t>(std::min<size_t>(bytes.size(), 100))) == -1 &&
                     held.item->error == 0 && held.item->Size() == size,
                 "a write through a handle that may not write");
          break;
        }
        const size_t position = static_cast<size_t>(held.item->position);
        Expect(WriteAll(*held.item, bytes), "writing through a held handle failed, code " +
                                                std::to_string(s.error));
        WriteInto(*held.content, position, bytes);
        break;
      }
      case 12:  // release a held handle
        if (!held_.empty()) {
          size_t which = in_.Byte() % held_.size();
          Expect(held_[which].item->Close() == 0, "closing a held handle failed");
          held_.erase(held_.begin() + static_cast<long>(which));
        }
        break;
      case 13:
        ReadOnlySession();
        break;
      case 14:
        Faulted();
        break;
      case 15:  // every object read back
        for (const auto& [path, node] : model_.nodes)
          if (!node.directory) ExpectContent(s, path, *node.content, "read all");
        break;
    }
  }

  static void WriteInto(std::vector<uint8_t>& content, size_t position, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    if (content.size() < position + bytes.size()) content.resize(position + bytes.size());  // a gap is zeros
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<long>(position));
  }

  // Opens a path with any access flags and keeps the handle (at most three).
  // A handle that may not write must refuse every write and change nothing.
  void Hold(UI_STORAGE& s) {
    std::string path = PathOf(in_);
    uint16_t flags = in_.Byte() & 15;
    uint16_t id = in_.Byte();
    if (held_.size() >= 3) {
      Expect(held_.front().item->Close() == 0, "closing a held handle failed");
      held_.erase(held_.begin());
    }
    const std::string target = Effective(path);
    const bool exists = model_.Exists(target), directory = model_.IsDirectory(target);
    const bool replace = (flags & ITEM_CREATE) != 0;
    bool ok = exists ? !replace || (!directory && !IsHeld(target))
                     : (flags & (ITEM_CREATE | ITEM_OPEN_OR_CREATE)) != 0;
    const bool makes = ok && (!exists || replace);
    auto item = std::make_unique<UI_STORAGE_ITEM>(&s, path.c_str(), id, flags);
    if (!Outcome(item->error, ok, "open " + path + " with flags " + std::to_string(flags), s)) return;
    if (makes) model_.nodes[target] = NewObject();
    const Node& node = model_.nodes[target];
    const bool writable = makes || (flags & ITEM_WRITE) != 0;
    Expect(((item->accessFlags & ITEM_WRITE) != 0) == writable, "open " + path + ": wrong access");
    if (!writable) {
      const uint32_t size = item->Size();
      item->position = static_cast<int32_t>(size);
      DirectoryEntry entry;
      std::strcpy(entry.name, "Z");
      Expect(item->WriteBytes("zz", 2) == -1 && item->WriteEntry(entry) == -1 && item->error == 0 &&
                 item->Size() == size,
             "open " + path + ": a handle that may not write wrote");
    }
    held_.push_back(Held{std::move(item), node.Identity(), node.directory, writable, node.content});
  }

  // The saved file opened read-only: every change is refused and changes
  // nothing, every name stays reachable, and the file stays as it was.
  void ReadOnlySession() {
    int steps = in_.Byte() % 8;
    // An empty file is one the open storage made and has not saved yet: it
    // goes with that storage.
    struct stat info;
    if (stat(files_.target.c_str(), &info) != 0 || info.st_size == 0) return;
    ReleaseAll();
    storage_.reset();
    ExpectNoTemporaryFiles(kTarget);
    model_ = saved_.DeepCopy();
    cwd_.assign(1, '~');
    const std::vector<uint8_t> before = FileBytes(files_.target);
    {
      UI_STORAGE s(files_.target.c_str(), 0);
      Expect(s.error == 0, "read-only open failed, code " + std::to_string(s.error));
      for (int step = 0; step < steps; ++step) {
        s.error = 0;
        std::string path = PathOf(in_), other = PathOf(in_);
        uint8_t flags = in_.Byte() & 15;
        int refused = 0;
        switch (in_.Byte() % 8) {
          case 0:
            if (model_.IsObject(Effective(path)))
              ExpectContent(s, path, *model_.nodes[Effective(path)].content, "read-only");
            break;
          case 1: refused = s.EraseObject(path.c_str()); break;
          case 2: refused = s.RenameEntry(Leaf(path).c_str(), Leaf(other).c_str()); break;
          case 3: refused = s.AddObjectLink(path.c_str(), other.c_str()); break;
          case 4: refused = s.MakeDirectory(path.c_str()); break;
          case 5: refused = s.EraseDirectory(path.c_str()); break;
          case 6: {
            const bool exists = model_.Exists(Effective(path));
            UI_STORAGE_ITEM item(&s, path.c_str(), 0, flags);
            const bool ok = exists && !(flags & ITEM_CREATE);
            Expect((item.error == 0) == ok, "read-only open " + path + " with flags " + std::to_string(flags));
            if (ok) {
              Expect((item.accessFlags & (ITEM_READ | ITEM_WRITE)) == ITEM_READ, "read-only handle flags");
              Expect(item.WriteBytes("z", 1) == -1 && item.error == 0, "read-only handle wrote");
            }
            break;
          }
          default:
            if (model_.IsDirectory(path) == (s.ChangeCurrentDirectory(path.c_str()) == 0)) {
              if (model_.IsDirectory(path)) cwd_ = path;
            } else {
              Finding(kTarget, "read-only ChangeCurrentDirectory " + path);
            }
            break;
        }
        // Erases and renames say why (5); links and new directories leave 0.
        Expect(refused == 0 || (refused == -1 && (s.error == 0 || s.error == STORAGE_ERROR_DENIED)),
               "a refused change on a read-only storage left code " + std::to_string(s.error));
        s.error = 0;
        VerifyLive(s, "read-only");
      }
    }
    Expect(FileBytes(files_.target) == before, "a read-only storage changed its file");
    Open();
  }

  // One operation with a host call failed or cut short, then a save. When
  // the operation did what the model says, the save writes the model or is
  // refused (a change was left made in part). When it failed, the save is
  // refused or writes a consistent file holding the tree as it was before
  // the operation (for a write, with some of the bytes); the model then
  // starts from that file.
  void Faulted() {
    uint8_t pick = in_.Byte();
    int nth = 1 + in_.Byte() % 48;
    uint8_t bytes = in_.Byte();
    uint8_t op = in_.Byte() % 9;  // the operations of cases 0 to 8
    test_support::Fault fault = (pick & 0x80) ? test_support::ShortAnyCall(nth, bytes % 200)
                                              : test_support::FailAnyCall(nth, (pick & 0x40) ? ENOSPC : EIO,
                                                                          (pick & 0x20) != 0);
    Model before = model_.DeepCopy();
    faulted_ = true;
    uncertain_ = false;
    {
      test_support::FaultyHost host;
      host.Add(fault);
      {
        test_support::ScopedHost installed(host);
        Step(op);
      }
      // A file whose deletion was made to fail stays, rightly; it goes now.
      for (const test_support::HostCallRecord& call : host.Calls(test_support::HostCall::kUnlink))
        if (call.failed) unlink(call.path.c_str());
    }
    faulted_ = false;
    // A failure the operation did not report (a handle's write-back, say)
    // may still have left a change made in part: the save tells.
    const bool known = !uncertain_;
    uncertain_ = false;
    UI_STORAGE& s = *storage_;
    s.error = 0;
    ReleaseAll();
    const int saved = s.SaveStorage(0);
    if (saved == 0) everSaved_ = true;
    if (saved == 0 && known) {
      saved_ = model_.DeepCopy();
      VerifySaved(files_, saved_);
      return;
    }
    if (saved != 0) {
      // Refused: the real file is the one saved last.
      storage_.reset();
      ExpectNoTemporaryFiles(kTarget);
      if (everSaved_)
        VerifySaved(files_, saved_);
      else
        Expect(access(files_.target.c_str(), F_OK) != 0, "a refused first save left a file");
      Open();
      model_ = saved_.DeepCopy();
      return;
    }
    storage::CheckReport report = storage::CheckStorage(files_.target);
    Expect(report.status == 0, "saved after a failed operation, not consistent: " + Describe(report));
    storage_.reset();
    ExpectNoTemporaryFiles(kTarget);
    Open();
    model_ = ModelOf(*storage_);
    if (op != 1 && op != 2)
      Expect(model_.SameTree(before), "a failed operation (" + std::to_string(op) + ") changed the tree");
    saved_ = model_.DeepCopy();
  }

  Input& in_;
  Files files_;
  std::unique_ptr<UI_STORAGE> storage_;
  Model model_;
  Model saved_;
  std::string cwd_ = "~";
  std::vector<Held> held_;
  bool faulted_ = false;    // a host fault is armed for this operation
  bool uncertain_ = false;  // the operation failed under it
  bool everSaved_ = false;  // the file exists
};

}  // namespace

int SequenceTarget(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const uint16_t kCacheSizes[] = {32, 1, 2, 3, 4, 8, 32, 255};
  UI_STORAGE::defaultCacheSlots = kCacheSizes[in.Byte() % 8];
  Run(in).Go();
  UI_STORAGE::defaultCacheSlots = 32;
  return 0;
}

}  // namespace fuzz
