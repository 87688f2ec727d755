// stowtool: looks inside, checks and changes storage files from the command
// line, through the storage library's public interface only.
//
// - `stowtool VERB [options] operands`; `stowtool --help` lists the verbs,
//   `stowtool VERB --help` explains one, `stowtool --version` tells the
//   version.
// - main only dispatches: the verbs and their definitions are in the table
//   of verbs.cpp, each verb in its own file in stowtool/verbs/.
// - Reading verbs open the storage read-only and change no file; changing
//   verbs save once, atomically, at the end.
// - Exit statuses: see kStatusHelp (and cli.hpp).
// - SOURCE_DATE_EPOCH, when set, is the time of every stamp a verb makes
//   (UI_STORAGE::UseSourceDateEpoch); a value that is not a whole number of
//   seconds is a usage error.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

const char kVersion[] = PIXSTOW_VERSION;  // the project's version, from the build

std::string GeneralHelp() {
  std::string text =
      "Usage: stowtool VERB [options] operands\n"
      "Look inside, check and change storage files.\n\nVerbs:\n";
  for (const Verb& verb : AllVerbs()) {
    std::string name = "  " + verb.definition.name;
    name.resize(10, ' ');
    text += name + verb.definition.summary + "\n";
  }
  return text + "\n" + kAddressHelp + "\n" +
         "Every verb takes --help; stowtool --version tells the version.\n" + kStatusHelp;
}

std::string VersionText() {
  return std::string("stowtool ") + kVersion + " (pixstow)\nreads and writes storage files of format 3.1\n";
}

}  // namespace

}  // namespace stowtool

int main(int argc, char** argv) {
  using namespace stowtool;
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (arguments.empty()) {
    ReportMessage("", "", "no verb given (see 'stowtool --help')");
    return kExitUsage;
  }
  const std::string& name = arguments[0];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && arguments.size() > 1) {
      for (const Verb& verb : AllVerbs())
        if (verb.definition.name == arguments[1]) return Print(VerbHelp(verb.definition)) ? kExitOk : OutputFailed("");
    }
    return Print(GeneralHelp()) ? kExitOk : OutputFailed("");
  }
  if (name == "--version" || name == "-V") return Print(VersionText()) ? kExitOk : OutputFailed("");
  for (const Verb& verb : AllVerbs()) {
    if (verb.definition.name != name) continue;
    if (UI_STORAGE::UseSourceDateEpoch() != 0) {
      ReportCoded(name, "SOURCE_DATE_EPOCH",
                  "'" + Printable(std::getenv("SOURCE_DATE_EPOCH")) + "' is not a whole number of seconds since 1970",
                  EINVAL);
      return kExitUsage;
    }
    try {
      // --wait is every verb's: each opens a storage.
      VerbDefinition definition = verb.definition;
      definition.options.push_back(kWaitOption);
      ParsedArguments parsed =
          ParseArguments(definition, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
      if (parsed.help) return Print(VerbHelp(verb.definition)) ? kExitOk : OutputFailed(verb.definition.name);
      if (parsed.Has("wait"))
        UI_STORAGE::lockTimeoutMilliseconds =
            static_cast<uint32_t>(ParseNumber(name, "--wait", parsed.Value("wait"), 0, 3600) * 1000);
      VerbContext context{verb.definition.name, parsed, nullptr, STDOUT_FILENO};
      return verb.run(context);
    } catch (const UsageError& usage) {
      std::string text = usage.message + "\n";
      WriteAll(2, text.data(), text.size());
      return kExitUsage;
    } catch (const std::bad_alloc&) {
      // Out of memory anywhere in the verb: the usual error line, status 1.
      // A changing verb saves only at its end, so the file is as it was.
      try {
        std::string subject;  // the first operand: the storage file's address
        for (size_t i = 1; i < arguments.size() && subject.empty(); ++i)
          if (arguments[i].empty() || arguments[i][0] != '-') subject = Printable(arguments[i]);
        ReportError(name, subject, STORAGE_ERROR_NO_MEMORY);
      } catch (const std::bad_alloc&) {
        static const char text[] = "stowtool: out of memory (error 8)\n";
        WriteAll(2, text, sizeof text - 1);
      }
      return kExitFailure;
    }
  }
  ReportMessage("", "", "unknown verb '" + Printable(name) + "' (see 'stowtool --help')");
  return kExitUsage;
}
