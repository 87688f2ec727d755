// Batch scripts that make trees (dump --script) or change one tree into
// another (diff --script), and the files of objects' bytes they read.
//
// - Every path is written as an operand beginning with '~' (a path inside
//   the batch's storage), its names escaped as addresses escape them ('~',
//   '*', '?' and '\' after a backslash) and the word single-quoted for the
//   batch's line splitter where it needs it.
// - An object's bytes go into a file of the data folder, named after their
//   SHA-256 and the object's modified time, which the file is given: `put
//   --preserve` stores both. The script names the file by its absolute path,
//   so it runs from any folder; a path holding '~' is refused (put would
//   read it as an address).
// - Options are written by their long names (put --preserve, rm
//   --recursive), which stay the same when short forms change.
// - An entry's object ID and extra words that the line making it cannot
//   give (put gives no extra words, mkdir none at all, ln those of the
//   first name) follow on an attr line.
// - A name holding a line break cannot be written (a batch line does not
//   continue on the next): it and everything below it are left out and
//   reported.
#pragma once

#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/tree_snapshot.hpp"

namespace stowtool {

// NAME.objects in the current folder, NAME being the host file's last component.
std::string DefaultDataFolder(const std::string& hostFile);

class ScriptWriter {
 public:
  ScriptWriter(const std::string& verb, const std::string& dataFolder) : verb_(verb), dataFolder_(dataFolder) {}

  // Lines that empty the directory `address` names (made when missing) and
  // make every entry of `snapshot` again below it; for a snapshot of one
  // object, a line that stores it at `address`. False when something was
  // left out or a data file could not be written (reported).
  bool Rebuild(const Snapshot& snapshot, const Address& address);

  // Single lines; `path` from the storage's root. False after a report.
  bool Remove(const std::vector<std::string>& path, bool directory);
  bool MakeDirectory(const std::vector<std::string>& path, bool parents = false);
  bool Put(const std::vector<std::string>& path, const SnapshotEntry& entry);
  bool Link(const std::vector<std::string>& existing, const std::vector<std::string>& path);
  // An attr line giving the entry at `path` the object ID and extra words
  // of `entry`, where they differ from `made` (what the line that made the
  // entry gave it); nothing when none does. A directory's ID is left out:
  // attr keeps it 0.
  void Words(const std::vector<std::string>& path, const SnapshotEntry& entry, const SnapshotEntry& made);
  void Comment(const std::string& text) { text_ += "# " + text + "\n"; }

  const std::string& Text() const { return text_; }
  const std::string& Verb() const { return verb_; }
  // A data file could not be written (the verb's status is then 4).
  bool OutputFailed() const { return outputFailed_; }

 private:
  bool Writable(const std::vector<std::string>& path);
  std::string DataFile(const SnapshotEntry& entry);  // empty after a report
  std::string verb_;
  std::string dataFolder_;
  std::string absoluteData_;  // made at the first object
  std::string text_;
  bool outputFailed_ = false;
};

// An operand for a batch line: the storage path, names escaped, quoted.
std::string ScriptPath(const std::vector<std::string>& path, const std::string& patternLeaf = "");
// A word quoted for the batch's line splitter where it needs it.
std::string ScriptWord(const std::string& word);

}  // namespace stowtool
