// What one run of a verb carries through its helpers, passed by reference:
// the verb's name (every message and usage error names it), its parsed
// arguments, the storage it has open, and where its results go.
//
// - `storage` is opened by the verb's helpers (OpenReporting and the like)
//   and closes when the context ends, after every handle the verb held; a
//   verb that works on several storage files opens each in turn here.
// - Inside a batch (`batch` set) the verb works on the batch's storage
//   instead: the helpers that open lend it that one (any other file is
//   refused), and Save leaves the saving to the batch, which saves once
//   after its last line (verbs/batch.cpp).
// - The shared folder access/ knows nothing of the context: calls into it
//   pass `context.verb`.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "access/messages.hpp"
#include "storage/ui_storage.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/progress.hpp"

namespace stowtool {

// The storage a verb works on: one it opened (closed with the context or by
// reset) or one a batch lends it (reset only lets go of it).
class VerbStorage {
 public:
  VerbStorage() = default;
  VerbStorage(std::nullptr_t) {}
  VerbStorage& operator=(std::unique_ptr<UI_STORAGE> owned) {
    owned_ = std::move(owned);
    lent_ = nullptr;
    return *this;
  }
  void Lend(UI_STORAGE* storage) {
    owned_.reset();
    lent_ = storage;
  }
  // The storage this holds when it opened it; null for a lent one.
  std::unique_ptr<UI_STORAGE> Release() { return std::move(owned_); }
  UI_STORAGE* get() const { return lent_ != nullptr ? lent_ : owned_.get(); }
  UI_STORAGE* operator->() const { return get(); }
  UI_STORAGE& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    owned_.reset();
    lent_ = nullptr;
  }

 private:
  std::unique_ptr<UI_STORAGE> owned_;
  UI_STORAGE* lent_ = nullptr;
};

// A batch's open storage, shared by the verbs of its lines.
struct BatchStorage {
  std::string hostFile;
  UI_STORAGE* storage = nullptr;
  bool changed = false;  // a line changed the storage: the batch saves
};

struct VerbContext {
  const std::string& verb;
  const ParsedArguments& arguments;
  VerbStorage storage;             // null until a helper opens one
  int output = STDOUT_FILENO;      // the verb's results
  BatchStorage* batch = nullptr;   // set for a line of a batch

  // Text to the output; false (errno set) when it could not be written. A
  // progress line goes first: the output may be the same terminal.
  bool Print(const std::string& text) const {
    ClearProgressLine();
    return WriteAll(output, text.data(), text.size());
  }
};

}  // namespace stowtool
