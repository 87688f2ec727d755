// What one run of a verb carries through its helpers, passed by reference:
// the verb's name (every message and usage error names it), its parsed
// arguments, the storage it has open, and where its results go.
//
// - `storage` is opened by the verb's helpers (OpenReporting and the like)
//   and closes when the context ends, after every handle the verb held; a
//   verb that works on several storage files opens each in turn here.
// - The shared folder access/ knows nothing of the context: calls into it
//   pass `context.verb`.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "access/messages.hpp"
#include "storage/ui_storage.hpp"
#include "stowtool/cli.hpp"

namespace stowtool {

struct VerbContext {
  const std::string& verb;
  const ParsedArguments& arguments;
  std::unique_ptr<UI_STORAGE> storage;  // null until a helper opens one
  int output = STDOUT_FILENO;           // the verb's results

  // Text to the output; false (errno set) when it could not be written.
  bool Print(const std::string& text) const { return WriteAll(output, text.data(), text.size()); }
};

}  // namespace stowtool
