// The batch verb: many verbs run on one storage, one per line of a script,
// with one open and one save, all or nothing (as debugfs -f and the sqlite3
// shell take a script).
//
// - Line syntax: words split as sh splits them, without any expansion
//   ('...' literal, "..." with \" \\ \$ \` escapes, a backslash outside
//   quotes keeps the next character); '#' at the start of a word begins a
//   comment; blank lines are skipped. The first word is the verb.
// - An operand beginning with '~' is a path inside the batch's storage: it
//   becomes the address FILE~PATH (FILE escaped), so each verb parses its
//   operands as on the command line. Other operands stay as typed.
// - Every line is split and its options parsed before the storage is
//   opened: a script with a usage error opens nothing.
// - The storage is opened for change once and lent to each line's verb
//   (verb_context.hpp); a verb's Save only notes the change. After the last
//   line the storage is saved once, when a line changed it. The first line
//   whose verb fails stops the batch: nothing is saved (the file stays byte
//   for byte), and the batch's status is that line's.
// - Messages of line N carry "batch: line N: " before their verb.
// - --depfile DEPS: FILE is made anew as a build's output (build_output.hpp):
//   the script runs on a new storage with the standard directories under a
//   temporary name, renamed over FILE only when every line succeeded, and
//   DEPS names the script and every host file put and import read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/build_output.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"
#include "tool/store_image.hpp"

namespace stowtool {
namespace {

// Verbs that cannot be a step of a batch, and why.
const char* Refusal(const std::string& verb) {
  if (verb == "batch") return "a batch cannot run another batch";
  if (verb == "new") return "it makes a storage file; run it before the batch";
  if (verb == "check") return "it reads the saved file; run it on its own after the batch";
  if (verb == "compact" || verb == "recover") return "upkeep works on the saved file; run it on its own";
  if (verb == "mount") return "a mount is not a step of a batch; run it on its own";
  return nullptr;
}

// Splits one line into words as sh does, without expansions. False with
// `problem` set when a quote is not closed.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& problem) {
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n || line[i] == '#') return true;
    std::string word;
    while (i < n && line[i] != ' ' && line[i] != '\t') {
      const char c = line[i];
      if (c == '\\') {
        if (i + 1 == n) {
          problem = "the line ends with a backslash (a line does not continue on the next)";
          return false;
        }
        word += line[i + 1];
        i += 2;
      } else if (c == '\'') {
        const size_t close = line.find('\'', i + 1);
        if (close == std::string::npos) {
          problem = "a ' is not closed";
          return false;
        }
        word += line.substr(i + 1, close - i - 1);
        i = close + 1;
      } else if (c == '"') {
        ++i;
        while (i < n && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < n &&
              (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`'))
            ++i;
          word += line[i++];
        }
        if (i == n) {
          problem = "a \" is not closed";
          return false;
        }
        ++i;
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(word);
  }
}

// A host file name written as the start of an address: '~', '*', '?' and
// '\' escaped, so that it stands for exactly that file.
std::string EscapedHostFile(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '~' || c == '*' || c == '?' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Reads the whole script ("-": standard input). 0, or an errno.
int ReadScript(const std::string& name, std::string& text) {
  const int fd = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = errno;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return result;
}

// One line to run: its number, its verb and its arguments, operands that
// name paths inside the storage already turned into addresses.
struct Step {
  size_t number = 0;
  const Verb* verb = nullptr;
  ParsedArguments arguments;
};

// Clears the lead of messages when the batch ends, however it ends.
struct LeadGuard {
  ~LeadGuard() { SetMessageLead(""); }
};

std::string LineLead(size_t number) { return "line " + std::to_string(number); }

// Parses the script into steps. Throws UsageError naming the line.
// `inputs`: the host files that put and import lines name, gathered.
std::vector<Step> ParseScript(const VerbContext& context, const std::string& text, const std::string& hostFile,
                              bool scriptOnStandardInput, std::vector<std::string>& inputs) {
  std::vector<Step> steps;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string where = LineLead(number);
    if (line.find('\0') != std::string::npos) ThrowUsage(context.verb, where + ": holds a NUL byte");
    std::vector<std::string> words;
    std::string problem;
    if (!SplitWords(line, words, problem)) ThrowUsage(context.verb, where + ": " + problem);
    if (words.empty()) continue;
    const Verb* verb = nullptr;
    for (const Verb& candidate : AllVerbs())
      if (candidate.definition.name == words[0]) verb = &candidate;
    if (verb == nullptr) ThrowUsage(context.verb, where + ": unknown verb '" + Printable(words[0]) + "'");
    if (const char* why = Refusal(words[0]))
      ThrowUsage(context.verb, where + ": " + words[0] + " cannot run inside a batch: " + why);

    SetMessageLead("batch: " + where + ": ");
    VerbDefinition definition = verb->definition;
    definition.options.push_back(kWaitOption);
    Step step{number, verb, ParseArguments(definition, std::vector<std::string>(words.begin() + 1, words.end()))};
    if (step.arguments.Has("backups") || step.arguments.Has("wait"))
      ThrowUsage(verb->definition.name, "--backups and --wait belong to the batch itself (stowtool batch --backups N "
                                        "--wait SECONDS FILE SCRIPT)");
    const bool readsHost = words[0] == "put" || words[0] == "import";
    for (std::string& operand : step.arguments.operands) {
      if (readsHost && !operand.empty() && operand[0] != '~' && operand != "-") inputs.push_back(operand);
      if (!operand.empty() && operand[0] == '~') operand = EscapedHostFile(hostFile) + operand;
      if (operand == "-" && scriptOnStandardInput && verb->definition.name == "put")
        ThrowUsage(verb->definition.name, "standard input holds the script; give a HOSTFILE");
    }
    SetMessageLead("");
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

int RunBatch(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int backups = Backups(context);
  const Address file = ParseAddress(context.verb, arguments.operands[0]);
  if (!file.IsRoot() || file.pathTyped)
    ThrowUsage(context.verb, "give a storage FILE, not a path inside it (paths go in the script as ~PATH)");
  const std::string& script = arguments.operands[1];
  if (script.empty()) ThrowUsage(context.verb, "SCRIPT is empty (write - for standard input)");

  // The script is read and parsed whole before the storage is opened: a slow
  // pipe never keeps other programs waiting, and a usage error opens nothing.
  std::string text;
  if (int code = ReadScript(script, text)) return Failed(context, script == "-" ? "standard input" : Printable(script), code);
  LeadGuard guard;
  const bool build = arguments.Has("depfile");
  if (build && arguments.Has("backups")) ThrowUsage(context.verb, "--depfile makes FILE anew; --backups does not apply");
  FreshOutput output;
  std::string storageFile = file.hostFile;
  if (build) {
    if (int code = output.Create(file.hostFile)) return Failed(context, Printable(file.hostFile), code);
    storageFile = output.TemporaryName();
  }
  std::vector<std::string> named;
  const std::vector<Step> steps = ParseScript(context, text, storageFile, script == "-", named);

  if (!build && !OpenForChange(context, file.hostFile)) return kExitFailure;
  if (build) {
    if (!OpenReporting(context, storageFile, STORAGE_WRITE | STORAGE_OPEN_OR_CREATE)) return kExitFailure;
    if (int code = MakeStandardDirectories(*context.storage)) return Failed(context, Printable(file.hostFile), code);
  }
  BatchStorage shared{storageFile, context.storage.get(), false};
  for (const Step& step : steps) {
    SetMessageLead("batch: " + LineLead(step.number) + ": ");
    int status = kExitOk;
    {
      VerbContext line{step.verb->definition.name, step.arguments, nullptr, context.output, &shared};
      try {
        status = step.arguments.help ? (line.Print(VerbHelp(step.verb->definition)) ? kExitOk : OutputFailed(line.verb))
                                     : step.verb->run(line);
      } catch (const UsageError& usage) {
        const std::string message = usage.message + "\n";
        WriteAll(STDERR_FILENO, message.data(), message.size());
        status = kExitUsage;
      }
    }
    SetMessageLead("");
    if (status != kExitOk) {
      ReportCoded(context.verb, Printable(file.hostFile),
                  "stopped at " + LineLead(step.number) + "; nothing was saved", ECANCELED);
      return status;
    }
    // A verb that succeeded leaves no failure behind for the next line.
    context.storage->error = 0;
  }
  if (!build) {
    if (!shared.changed) return kExitOk;  // only reading lines: the file is left alone
    return Save(context, file.hostFile, backups);
  }
  if (context.storage->SaveStorage(0) != 0) return Failed(context, Printable(file.hostFile), FailureCode(*context.storage));
  if (int code = output.Commit()) return Failed(context, Printable(file.hostFile), code);
  std::vector<std::string> inputs;
  if (script != "-") inputs.push_back(script);
  for (const std::string& input : named) CollectInputs(input, inputs);
  if (int code = WriteDepfile(arguments.Value("depfile"), file.hostFile, inputs)) {
    ReportError(context.verb, Printable(arguments.Value("depfile")), code);
    return kExitOutput;
  }
  return kExitOk;
}

Verb BatchVerb() {
  return {{"batch", "batch [--backups N] FILE SCRIPT|-\n       stowtool batch --depfile DEPS FILE SCRIPT|-", "Run one verb per line of a script on one storage, all or nothing.",
           Sections({"Each line of SCRIPT ('-': standard input) is a verb and its operands, split\n"
                     "into words as sh splits them but without expansions: '...' and \"...\" quote,\n"
                     "a backslash outside quotes keeps the next character, a word beginning with\n"
                     "'#' starts a comment, blank lines are skipped. An operand beginning with '~'\n"
                     "is a path inside FILE ('~' alone is its root); any other operand is taken as\n"
                     "on the command line (a host file, mv's new name). For example:\n"
                     "  mkdir ~notes\n"
                     "  put readme.txt ~notes\n"
                     "  mv ~notes~readme.txt 'read me'\n"
                     "  ls -l ~notes\n",
                     "FILE is opened for change once; the lines run in order, each seeing what the\n"
                     "lines before it changed, and FILE is saved once after the last line (not at\n"
                     "all when no line changed it). The first line that fails stops the batch:\n"
                     "nothing is saved, FILE stays exactly as it was, and the status is that\n"
                     "line's. Messages name the line (\"stowtool batch: line 3: rm: ...\"). Every\n"
                     "line is parsed before FILE is opened. Host files a line writes (get, png,\n"
                     "ico) are written when it runs.\n"
                     "Not inside a batch: batch, check, compact, mount, new and recover; addresses\n"
                     "of another storage file; --backups and --wait, which belong to the batch.\n",
                     "  --depfile DEPS   make FILE anew as a build's output: the script runs on a new\n"
                     "                   storage with the standard directories, written under a\n"
                     "                   temporary name beside FILE and renamed over it only when\n"
                     "                   every line succeeded (else FILE stays as it was); then DEPS\n"
                     "                   is written, a make-style dependency file naming SCRIPT and\n"
                     "                   every host file that put and import lines read.\n",
                     kChangeHelp, kAddressHelp}),
           {kBackups, {"depfile", 0, true}}, 2, 2},
          RunBatch};
}

}  // namespace stowtool
