// The cat verb: objects' bytes, one after another, to standard output.
//
// - Opens each operand's storage read-only and changes no file; patterns
//   name every matching entry in directory order.
#include <cerrno>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/copy_out.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

// Each operand is parsed as an address, its storage opened read-only and its pattern expanded.
// Each match is then resolved and its bytes copied to output in order. A failing operand or entry
// is reported, sets the failure status and is skipped, so later objects are still written. Only a
// failed write to standard output stops the whole run.
int RunCat(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  int status = kExitOk;
  for (const std::string& operand : arguments.operands) {
    Address pattern = ParseAddress(context.verb, operand);
    Target target;
    std::vector<Address> addresses;
    // When opening or expanding fails, the report has already been made, so only the status is set
    // here.
    if (!OpenReporting(context, pattern.hostFile, 0) || !ExpandReporting(context, pattern, addresses)) {
      status = kExitFailure;
      continue;
    }
    for (const Address& address : addresses) {
      std::string subject;
      int code = Resolve(*context.storage, address, 0, target, subject);
      // A directory resolves without error but has no bytes to write; EISDIR makes it reported
      // like any other resolve failure.
      if (code == 0 && target.directory) code = EISDIR;
      if (code != 0) {
        ReportError(context.verb, subject, code);
        status = kExitFailure;
        continue;
      }
      code = CopyToOutput(context, *target.handle);
      target = Target{};
      // Once standard output cannot be written, every later object would fail too, so the run ends
      // here rather than going on.
      if (code == kSinkFailed) return OutputFailed(context.verb);
      if (code != 0) {
        ReportError(context.verb, address.Display(), code);
        status = kExitFailure;
      }
    }
  }
  return status;
}

Verb CatVerb() {
  return {{"cat", "cat FILE~PATH...", "Write objects' bytes to standard output.",
           Sections({"The objects are written one after another, in the order given.\n", kAddressHelp,
                     kPatternHelp}),
           {}, 1, SIZE_MAX},
          RunCat};
}

}  // namespace stowtool
