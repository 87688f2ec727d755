// The command line of stowtool: verbs, options, messages and exit statuses.
//
// - `stowtool VERB [options] operands`; options may stand anywhere after the
//   verb, "--" ends them, and a lone "-" is an operand (standard input).
//   Short flags combine ("-la"); valued options take "--id N" or "--id=N".
// - Exit statuses: 0 success, 1 failure (for check: problems found), 2 usage
//   error (bad option, wrong operand count, a number out of range), 3 (check
//   only) the file cannot be read as a storage, 4 the output (standard output
//   or a host file the verb writes) could not be written.
// - Every failure is one line on standard error naming the verb, the file
//   and path (or operand) it concerns, and the reason, lower-case, with its
//   number; a usage error is one line too. Names from a
//   storage may hold any byte: messages and text listings show control bytes
//   as \xNN and a backslash as \\ so that each stays on one line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace stowtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreadable = 3;
inline constexpr int kExitOutput = 4;

struct OptionDefinition {
  std::string longName;   // "json" for --json; empty when only a short form exists
  char shortName = 0;     // 'l' for -l; 0 when none
  bool takesValue = false;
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

// A whole number in [low, high] from an option value or operand. Throws UsageError.
long ParseNumber(const std::string& verb, const std::string& what, const std::string& text, long low,
                 long high);

// A usage error of `verb`: one line that ends by pointing at its --help.
[[noreturn]] void ThrowUsage(const std::string& verb, const std::string& text);

// The verb's --help text.
std::string VerbHelp(const VerbDefinition& verb);

// A name made printable on one line (see the header comment).
std::string Printable(const std::string& name);

// Writes "stowtool VERB: SUBJECT: TEXT (error CODE)" to standard error.
void ReportError(const std::string& verb, const std::string& subject, int code);
// Writes "stowtool VERB: SUBJECT: TEXT" to standard error.
void ReportMessage(const std::string& verb, const std::string& subject, const std::string& text);

// Seconds since 1970 as ISO 8601 UTC, e.g. "2024-05-01T12:00:00Z".
std::string IsoTime(uint32_t seconds);

// Writes all bytes to a descriptor; false with errno on failure.
bool WriteAll(int fd, const void* data, size_t size);
// Text to standard output; false (errno set) when it could not be written.
bool Print(const std::string& text);
// Reports that standard output could not be written (errno); kExitOutput.
int OutputFailed(const std::string& verb);
// The reason text of a code, in the one style of every message: lower-case.
std::string ReasonText(int code);

}  // namespace stowtool
