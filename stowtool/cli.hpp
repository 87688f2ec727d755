// The command line of stowtool: verbs, options and usage errors.
//
// - `stowtool VERB [options] operands`; options may stand anywhere after the
//   verb, "--" ends them, and a lone "-" is an operand (standard input).
//   Short flags combine ("-la"); valued options take "--id N" or "--id=N",
//   an optional value only "--dither=ordered".
// - A usage error is one line on standard error, ending with a pointer to
//   the verb's --help, and exit status 2 (see access/messages.hpp for the
//   other statuses and the form of every message).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "access/messages.hpp"

namespace stowtool {

struct OptionDefinition {
  std::string longName;   // "json" for --json; empty when only a short form exists
  char shortName = 0;     // 'l' for -l; 0 when none
  bool takesValue = false;
  bool valueOptional = false;  // with takesValue: the value only as --name=VALUE
};

struct VerbDefinition {
  std::string name;
  std::string synopsis;  // one line, after "stowtool "
  std::string summary;   // one line for the verb list
  std::string help;      // the rest of `stowtool VERB --help`
  std::vector<OptionDefinition> options;
  size_t minOperands = 0;
  size_t maxOperands = 0;
};

// --wait SECONDS, which main adds to every verb.
inline const OptionDefinition kWaitOption{"wait", 0, true};

struct ParsedArguments {
  bool help = false;
  std::map<std::string, std::string> options;  // by long name (or the short letter)
  std::vector<std::string> operands;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  const std::string& Value(const std::string& name) const { return options.at(name); }
};

// Thrown for a usage error; main prints it and ends with status 2.
struct UsageError {
  std::string message;
};

// Parses the arguments after the verb. Throws UsageError.
ParsedArguments ParseArguments(const VerbDefinition& verb, const std::vector<std::string>& arguments);

// What a verb does where what it writes would replace something that
// exists: refuse it (the default, error 17), replace it (-f, --force) or
// keep it and go on quietly (-n, --no-clobber).
enum class Clobber { kRefuse, kReplace, kSkip };

// The rule -f and -n give; both at once is a usage error. Throws UsageError.
Clobber ClobberRule(const std::string& verb, const ParsedArguments& arguments);

// -q, --quiet: the verb prints its result only, none of its notes, summaries
// or progress line (errors are still reported, the status is the same). With
// -v, which asks for more, a usage error. Throws UsageError.
bool Quiet(const std::string& verb, const ParsedArguments& arguments);

// The reason given when something is in the way: "exists (-f replaces it,
// -n keeps it)", with error 17.
void ReportInTheWay(const std::string& verb, const std::string& subject);

// A whole number in [low, high] from an option value or operand. Throws UsageError.
long ParseNumber(const std::string& verb, const std::string& what, const std::string& text, long low,
                 long high);

// A usage error of `verb`: one line that ends by pointing at its --help.
[[noreturn]] void ThrowUsage(const std::string& verb, const std::string& text);

// "stowtool VERB: SUBJECT: TEXT (error CODE)": a reason of stowtool's own
// with the number of the fault it stands for, as every message carries.
void ReportCoded(const std::string& verb, const std::string& subject, const std::string& text, int code);

// The verb's --help text.
std::string VerbHelp(const VerbDefinition& verb);

}  // namespace stowtool
