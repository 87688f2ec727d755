// A storage made as a build's output (batch --depfile, import --depfile):
// made anew under a temporary name beside FILE and renamed over FILE only
// when the whole run succeeded, and a make-style dependency file naming the
// host files the run read, so that make and ninja remake FILE when one of
// them changes.
//
// - The temporary file is made with mkstemp in FILE's folder (so the rename
//   stays in one file system) and is removed again unless committed: a
//   failed run leaves the previous FILE, and its time, as they were.
// - The committed file gets the mode a new file would get (0666 less the
//   umask), and the folder is flushed after the rename.
// - The dependency file is "TARGET: INPUT..." on one logical line, each
//   name absolute with ' ', '#', '\' escaped by a backslash and '$' doubled,
//   as make and ninja read it; it is itself written beside and renamed.
#pragma once

#include <string>
#include <vector>

namespace stowtool {

class FreshOutput {
 public:
  FreshOutput() = default;
  ~FreshOutput();
  FreshOutput(const FreshOutput&) = delete;
  FreshOutput& operator=(const FreshOutput&) = delete;

  // Makes the temporary file beside `file` (empty). 0, or an errno.
  int Create(const std::string& file);
  const std::string& TemporaryName() const { return temporary_; }
  // Renames the temporary file over the output. 0, or an errno.
  int Commit();

 private:
  std::string file_;
  std::string temporary_;
  bool committed_ = false;
};

// The host files reading `path` reads: the file itself, or for a folder the
// folder and everything below it (in byte order). Names as given, joined
// with '/'.
void CollectInputs(const std::string& path, std::vector<std::string>& inputs);

// Writes the dependency file `depfile` for `target`. 0, or an errno.
int WriteDepfile(const std::string& depfile, const std::string& target, const std::vector<std::string>& inputs);

}  // namespace stowtool
