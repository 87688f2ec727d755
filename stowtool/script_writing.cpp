// Batch scripts from trees: see script_writing.hpp.
#include "stowtool/script_writing.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "access/messages.hpp"
#include "stowtool/cli.hpp"

namespace stowtool {
namespace {

std::string EscapedName(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Puts a backslash before each character that addresses treat specially: "a*b" becomes "a\*b".
    if (c == '~' || c == '*' || c == '?' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool HoldsLineBreak(const std::vector<std::string>& path) {
  for (const std::string& name : path)
    if (name.find('\n') != std::string::npos) return true;
  return false;
}

}  // namespace

std::string DefaultDataFolder(const std::string& hostFile) {
  const size_t slash = hostFile.find_last_of('/');
  // "/x/disk.img" gives "disk.img.objects", and "disk.img" with no slash gives the same, so the
  // folder is always relative to the current one.
  return (slash == std::string::npos ? hostFile : hostFile.substr(slash + 1)) + ".objects";
}

std::string ScriptWord(const std::string& word) {
  // A word is left bare only when it is non-empty, does not begin with '#', the mark that opens
  // Comment's lines, and holds only the listed characters; anything else, the empty word included,
  // is quoted.
  bool plain = !word.empty() && word[0] != '#';
  for (unsigned char c : word)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.' || c == '/' || c == '~' || c == ':' || c == '@' || c == '%' || c == '+' || c == '=' || c == ','))
      plain = false;
  if (plain) return word;
  std::string out = "'";
  // Inside single quotes a quote is written as '\'' (close, escaped quote, reopen): "it's" becomes
  // 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ScriptPath(const std::vector<std::string>& path, const std::string& patternLeaf) {
  std::string text;
  // {"a b", "c"} becomes "~a b~c", which ScriptWord then quotes for its space.
  for (const std::string& name : path) text += "~" + EscapedName(name);
  // The pattern leaf is appended without escaping, so "*" stays a wildcard rather than a literal
  // name.
  if (!patternLeaf.empty()) text += "~" + patternLeaf;
  // An empty path is the storage's root, written "~".
  return ScriptWord(text.empty() ? "~" : text);
}

bool ScriptWriter::Writable(const std::vector<std::string>& path) {
  if (!HoldsLineBreak(path)) return true;
  ReportCoded(verb_, SnapshotPath(path),
              "a name holding a line break cannot be written in a batch script; left out", EINVAL);
  return false;
}

std::string ScriptWriter::DataFile(const SnapshotEntry& entry) {
  if (absoluteData_.empty()) {
    // The folder is made and resolved only at the first object; absoluteData_ then caches the
    // result. An existing folder is accepted.
    if (::mkdir(dataFolder_.c_str(), 0777) != 0 && errno != EEXIST) {
      ReportError(verb_, Printable(dataFolder_), errno);
      outputFailed_ = true;
      return "";
    }
    char resolved[PATH_MAX];
    if (::realpath(dataFolder_.c_str(), resolved) == nullptr) {
      ReportError(verb_, Printable(dataFolder_), errno);
      outputFailed_ = true;
      return "";
    }
    if (std::string(resolved).find('~') != std::string::npos) {
      ReportCoded(verb_, Printable(resolved),
                  "a '~' in the data folder's path would make put take it as an address; give another --data",
                  EINVAL);
      outputFailed_ = true;
      return "";
    }
    absoluteData_ = resolved;
  }
  const std::string file = absoluteData_ + "/" + entry.sha256 + "." + std::to_string(entry.modified);
  // Equal bytes with an equal time give the same name, so such objects share one file, truncated
  // and rewritten each time. O_NOFOLLOW refuses a symbolic link in the last component.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && WriteAll(fd, entry.bytes.data(), entry.bytes.size());
  if (ok) {
    const struct timespec times[2] = {{static_cast<time_t>(entry.modified), 0},
                                      {static_cast<time_t>(entry.modified), 0}};
    // Both access and modification time are set to the object's, so put --preserve reads that time
    // back from the file.
    ok = ::futimens(fd, times) == 0;
  }
  // Taken before close so that close cannot replace it; when errno is 0 the report falls back to
  // EIO.
  const int code = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) ok = false;
  if (!ok) {
    ReportError(verb_, Printable(file), code != 0 ? code : EIO);
    outputFailed_ = true;
    return "";
  }
  return file;
}

bool ScriptWriter::Remove(const std::vector<std::string>& path, bool directory) {
  if (!Writable(path)) return false;
  text_ += std::string(directory ? "rm --recursive " : "rm ") + ScriptPath(path) + "\n";
  return true;
}

bool ScriptWriter::MakeDirectory(const std::vector<std::string>& path, bool parents) {
  if (!Writable(path)) return false;
  text_ += std::string(parents ? "mkdir --parents " : "mkdir ") + ScriptPath(path) + "\n";
  return true;
}

bool ScriptWriter::Put(const std::vector<std::string>& path, const SnapshotEntry& entry) {
  if (!Writable(path)) return false;
  // The data file is written before the line, so a failed write adds no put line.
  const std::string file = DataFile(entry);
  if (file.empty()) return false;
  text_ += "put --force --preserve --id " + std::to_string(entry.objectId) + " " + ScriptWord(file) + " " +
           ScriptPath(path) + "\n";
  return true;
}

bool ScriptWriter::Link(const std::vector<std::string>& existing, const std::vector<std::string>& path) {
  if (!Writable(existing) || !Writable(path)) return false;
  text_ += "ln " + ScriptPath(existing) + " " + ScriptPath(path) + "\n";
  return true;
}

void ScriptWriter::Words(const std::vector<std::string>& path, const SnapshotEntry& entry,
                         const SnapshotEntry& made) {
  std::string options;
  // Entry with ID 7 and extra1 3, made with ID 7 and no extra words, gives "attr --extra1 3 PATH".
  if (!entry.directory && entry.objectId != made.objectId) options += " --id " + std::to_string(entry.objectId);
  if (entry.extraWord1 != made.extraWord1) options += " --extra1 " + std::to_string(entry.extraWord1);
  if (entry.extraWord2 != made.extraWord2) options += " --extra2 " + std::to_string(entry.extraWord2);
  if (!options.empty()) text_ += "attr" + options + " " + ScriptPath(path) + "\n";
}

bool ScriptWriter::Rebuild(const Snapshot& snapshot, const Address& address) {
  const std::vector<std::string>& base = address.components;
  if (snapshot.entries.empty()) return false;
  bool ok = true;
  // The first entry is the object the address names; its children follow with paths relative to
  // it.
  const SnapshotEntry& top = snapshot.entries.front();
  Comment("makes " + SnapshotPath(base) + " of " + Printable(address.hostFile) +
          " again (stowtool dump --script); run it with stowtool batch FILE SCRIPT");
  // What put gives an entry: its ID, no extra words; mkdir: nothing.
  auto put = [](const SnapshotEntry& entry) {
    SnapshotEntry made;
    made.objectId = entry.objectId;
    return made;
  };
  if (!top.directory) {
    if (!Put(base, top)) return false;
    Words(base, top, put(top));
    return true;
  }
  // The root always exists, so it gets no mkdir line.
  if (!base.empty() && !MakeDirectory(base, true)) return false;
  // Empties the target before the entries are made again, so nothing that was there earlier
  // survives.
  text_ += "rm --recursive --force " + ScriptPath(base, "*") + "\n";
  auto full = [&](const std::vector<std::string>& path) {
    std::vector<std::string> whole = base;
    whole.insert(whole.end(), path.begin(), path.end());
    return whole;
  };
  std::vector<std::vector<std::string>> leftOut;
  for (size_t i = 1; i < snapshot.entries.size(); ++i) {
    const SnapshotEntry& entry = snapshot.entries[i];
    bool below = false;
    for (const std::vector<std::string>& out : leftOut)
      if (entry.path.size() > out.size() && std::equal(out.begin(), out.end(), entry.path.begin())) below = true;
    if (below) continue;
    // firstName is the index of the entry holding the first name of the same object; when it is
    // not i this entry is another name for it and becomes an ln line.
    const SnapshotEntry& first = snapshot.entries[entry.firstName];
    bool done = entry.directory        ? MakeDirectory(full(entry.path))
                : entry.firstName != i ? Link(full(first.path), full(entry.path))
                                       : Put(full(entry.path), entry);
    // A link's entry is a copy of the first name's, whose words are set by now.
    if (done) Words(full(entry.path), entry, entry.directory ? SnapshotEntry{} : entry.firstName != i ? first : put(entry));
    if (!done) {
      ok = false;
      leftOut.push_back(entry.path);
      // A failed data file stops the whole rebuild at once, whereas a name left out only marks the
      // result false.
      if (outputFailed_) return false;
    }
  }
  return ok;
}

}  // namespace stowtool
