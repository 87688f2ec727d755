// Command line helpers of stowtool: see cli.hpp.
#include "stowtool/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "access/messages.hpp"
#include "stowtool/help_text.hpp"

namespace stowtool {
namespace {

// Returns the first option whose long name equals `name`; options without a long name are skipped,
// so "--=x" (empty name) never matches a short-only option.
const OptionDefinition* FindLong(const VerbDefinition& verb, const std::string& name) {
  for (const OptionDefinition& option : verb.options)
    if (!option.longName.empty() && option.longName == name) return &option;
  return nullptr;
}

// Returns the first option with this letter; a short-only option and one with both forms are found
// alike.
const OptionDefinition* FindShort(const VerbDefinition& verb, char letter) {
  for (const OptionDefinition& option : verb.options)
    if (option.shortName == letter) return &option;
  return nullptr;
}

// The key an option is stored under: the long name when it has one, else its letter, so -f and
// --force both land under "force" and Has("force") sees either.
std::string KeyOf(const OptionDefinition& option) {
  return option.longName.empty() ? std::string(1, option.shortName) : option.longName;
}

[[noreturn]] void Usage(const VerbDefinition& verb, const std::string& text) { ThrowUsage(verb.name, text); }

}  // namespace

// Walks the arguments once, left to right: operands are collected in order, options go into a map
// by key, and a valued option may consume the following argument. Every usage error is thrown from
// here, never returned.
ParsedArguments ParseArguments(const VerbDefinition& verb, const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" is shorter than 2 and so an operand, as is every argument after "--".
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      parsed.operands.push_back(argument);
      continue;
    }
    // "--" itself is consumed and stored nowhere.
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // Help is --help only: -h is the human-readable sizes of the verbs that
    // print sizes, and an unknown option elsewhere.
    if (argument == "--help") {
      parsed.help = true;
      continue;
    }
    if (argument[1] == '-') {
      std::string name = argument.substr(2);
      std::string value;
      // Splits at the first '=': "--wait=5" gives name "wait" and value "5"; "--a=b=c" gives value
      // "b=c"; "--dither=" gives an empty value that still counts as given.
      size_t equals = name.find('=');
      bool hasValue = equals != std::string::npos;
      if (hasValue) {
        value = name.substr(equals + 1);
        name.resize(equals);
      }
      const OptionDefinition* option = FindLong(verb, name);
      if (option == nullptr) Usage(verb, "unknown option --" + Printable(name));
      // An optional value is taken only after '=': a bare "--dither" is stored with an empty
      // value, so Has is true and Value is "".
      if (option->takesValue && !hasValue && !option->valueOptional) {
        if (i + 1 >= arguments.size()) Usage(verb, "option --" + name + " needs a value");
        // The next argument is taken whatever it looks like: "--wait -1" gives "-1", left for
        // ParseNumber to refuse.
        value = arguments[++i];
      } else if (!option->takesValue && hasValue) {
        Usage(verb, "option --" + name + " takes no value");
      }
      // A repeated option overwrites its earlier value in the map.
      parsed.options[KeyOf(*option)] = value;
      continue;
    }
    // One or more short flags; a valued one takes the rest or the next argument.
    for (size_t k = 1; k < argument.size(); ++k) {
      const OptionDefinition* option = FindShort(verb, argument[k]);
      if (option == nullptr) Usage(verb, "unknown option -" + Printable(std::string(1, argument[k])));
      if (!option->takesValue) {
        parsed.options[KeyOf(*option)] = "";
        continue;
      }
      std::string value = argument.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= arguments.size()) Usage(verb, std::string("option -") + argument[k] + " needs a value");
        value = arguments[++i];
      }
      parsed.options[KeyOf(*option)] = value;
      break;
    }
  }
  // With --help the operand counts are not checked, so "VERB --help" works with no operands.
  if (parsed.help) return parsed;
  if (parsed.operands.size() < verb.minOperands) Usage(verb, "missing operand");
  if (parsed.operands.size() > verb.maxOperands)
    Usage(verb, "unexpected operand '" + Printable(parsed.operands[verb.maxOperands]) + "'");
  return parsed;
}

Clobber ClobberRule(const std::string& verb, const ParsedArguments& arguments) {
  const bool force = arguments.Has("force");
  const bool keep = arguments.Has("no-clobber");
  if (force && keep) ThrowUsage(verb, "-f (replace) and -n (keep) exclude each other");
  // Neither flag gives kRefuse, the default.
  return force ? Clobber::kReplace : keep ? Clobber::kSkip : Clobber::kRefuse;
}

bool Quiet(const std::string& verb, const ParsedArguments& arguments) {
  const bool quiet = arguments.Has("quiet");
  if (quiet && arguments.Has("verbose")) ThrowUsage(verb, "-q (quiet) and -v (verbose) exclude each other");
  return quiet;
}

void ReportInTheWay(const std::string& verb, const std::string& subject) {
  ReportCoded(verb, subject, "exists (-f replaces it, -n keeps it)", EEXIST);
}

void ThrowUsage(const std::string& verb, const std::string& text) {
  // MessageLead() is inserted between "stowtool " and the verb, before the ": TEXT" part.
  throw UsageError{"stowtool " + MessageLead() + verb + ": " + text + " (see 'stowtool " + verb + " --help')"};
}

long ParseNumber(const std::string& verb, const std::string& what, const std::string& text, long low,
                 long high) {
  long value = 0;
  // A sign is not a digit, so "-1" and "+5" fail, as does an empty text; at most 12 digits are
  // accumulated.
  bool ok = !text.empty() && text.size() <= 12;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // "42": 0*10+4 = 4, then 4*10+2 = 42.
    value = value * 10 + (c - '0');
  }
  if (!ok || value < low || value > high)
    ThrowUsage(verb, what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + Printable(text) + "'");
  return value;
}

std::string VerbHelp(const VerbDefinition& verb) {
  // kWaitHelp is appended to every verb's help, since main adds --wait to every verb.
  return "Usage: stowtool " + verb.synopsis + "\n" + verb.summary + "\n\n" + verb.help + "\n" + kWaitHelp;
}

void ReportCoded(const std::string& verb, const std::string& subject, const std::string& text, int code) {
  // "exists" with code 17 becomes "exists (error 17)" before ReportMessage adds the verb and
  // subject.
  ReportMessage(verb, subject, text + " (error " + std::to_string(code) + ")");
}

}  // namespace stowtool
