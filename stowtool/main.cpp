// stowtool: looks inside, checks and changes storage files from the command
// line, through the storage library's public interface only.
//
// - `stowtool VERB [options] operands`; `stowtool --help` lists the verbs,
//   `stowtool VERB --help` explains one.
// - Reading verbs open the storage read-only and change no file; changing
//   verbs save once, atomically, at the end, and leave the file as it was
//   when any step fails.
// - Exit status: 0 success, 1 failure, 2 usage error (check: 2 also when the
//   file cannot be read at all).
#include <string>
#include <vector>

#include "stowtool/cli.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

const OptionDefinition kJson{"json", 0, false};
const OptionDefinition kBackups{"backups", 0, true};

const char kAddressHelp[] =
    "\nFILE~PATH names an object or directory inside the storage file FILE, its\n"
    "components separated by '~' (icons.dat~UI_ICON~FOLDER); a bare FILE is the\n"
    "root directory.\n";

const char kNameHelp[] =
    "\nNames may hold any byte: text output shows control bytes as \\xNN and a\n"
    "backslash as \\\\; --json output escapes them as JSON strings (\\u00XX).\n";

const char kChangeHelp[] =
    "\nThe storage is opened for change and saved once, atomically, when every step\n"
    "succeeded; after a failure the file stays exactly as it was.\n"
    "  --backups N   keep N (0 to 9) older generations as FILE.BK1 (newest) to\n"
    "                FILE.BKN; default 0.\n";

std::vector<Verb> MakeVerbs() {
  std::vector<Verb> verbs;
  auto add = [&verbs](VerbDefinition definition, VerbFunction run) { verbs.push_back({std::move(definition), run}); };

  add({"info", "info [--json] FILE", "Show a storage file's header and space figures.",
       "Prints the format version, the created and modified times (ISO 8601, UTC),\n"
       "the open count, the file size, the number of blocks and of free blocks, and\n"
       "the inodes in use and free in the inode blocks the file holds.\n"
       "  --json   print one JSON document instead.\n",
       {kJson}, 1, 1},
      RunInfo);
  add({"ls", "ls [-l] [-a] [--json] FILE[~DIR]", "List a directory's entries in directory order.",
       std::string("  -l       add type (d directory, - object), size, object ID, inode, link\n"
                   "           count and modified time.\n"
                   "  -a       also list the entries \".\" and \"..\".\n"
                   "  --json   print one JSON document with every field.\n"
                   "Given an object, ls lists that object alone.\n") +
           kAddressHelp + kNameHelp,
       {{"", 'l', false}, {"all", 'a', false}, kJson}, 1, 1},
      RunLs);
  add({"tree", "tree [--json] FILE[~DIR]", "Show the whole hierarchy below a directory.",
       std::string("Directories are shown with a trailing '/'. A directory reached twice (only in\n"
                   "a damaged file) is shown once and reported; the status is then 1.\n"
                   "  --json   print one JSON document (nested \"entries\").\n") +
           kAddressHelp + kNameHelp,
       {kJson}, 1, 1},
      RunTree);
  add({"cat", "cat FILE~PATH", "Write an object's bytes to standard output.", kAddressHelp, {}, 1, 1},
      RunCat);
  add({"get", "get [-r] FILE~PATH [HOSTPATH]", "Copy an object (or a directory, with -r) to the host.",
       std::string(
           "Without HOSTPATH the copy takes the entry's name in the current folder; an\n"
           "object copied to an existing folder takes its name there.\n"
           "Host files are created new: an existing file or symbolic link is never\n"
           "overwritten or followed. With -r, HOSTPATH is the folder to copy into (made\n"
           "when missing); entries whose names are unsafe as host names (empty, \".\" or\n"
           "\"..\" other than a directory's own first two entries, holding '/' or a NUL\n"
           "byte) are refused with a message and skipped: nothing is written outside the\n"
           "folder. The status is 1 when anything was skipped or failed.\n"
           "  -r, --recursive   copy a directory and everything below it.\n") +
           kAddressHelp,
       {{"recursive", 'r', false}}, 1, 2},
      RunGet);
  add({"find", "find [--json] FILE[~DIR] PATTERN | find [--json] --id N FILE[~DIR]",
       "Search a directory by wildcard pattern or by object ID.",
       std::string("Lists, in directory order, the entries of DIR whose names match PATTERN ('*'\n"
                   "any run of bytes, '?' one byte; case matters) or whose object ID is N, as the\n"
                   "storage library's searches do (\".\" and \"..\" included). Not recursive.\n"
                   "  --id N   search by object ID (0 to 65535).\n"
                   "  --json   print one JSON document.\n") +
           kAddressHelp,
       {{"id", 0, true}, kJson}, 1, 2},
      RunFind);
  add({"stat", "stat [--json] FILE~PATH", "Show an object's statistics.",
       std::string("Prints type, size, object ID, inode, link count, created and modified times\n"
                   "and the two extra words of an object or directory.\n"
                   "  --json   print one JSON document.\n") +
           kAddressHelp,
       {kJson}, 1, 1},
      RunStat);
  add({"check", "check [--json] FILE", "Check a storage file's consistency.",
       "Checks every block, inode, link count, directory and the free lists of FILE\n"
       "and lists each problem found. Status 0: consistent; 1: problems found; 2: the\n"
       "file could not be read.\n"
       "  --json   print one JSON document.\n",
       {kJson}, 1, 1},
      RunCheck);
  add({"png", "png [--scale N] FILE~PATH OUT.png", "Render an image object (or a directory's images) as PNG.",
       std::string(
           "An image object holds its width and height (little-endian words) and then one\n"
           "colour index (0 to 15) per pixel, rows from the top; the PNG uses the fixed\n"
           "16-colour table (15 is white). Given a directory, every image object in it is\n"
           "drawn, in directory order, on a contact sheet of up to 8 columns with a\n"
           "2-pixel white gap; objects that are not images are skipped. OUT.png is\n"
           "replaced atomically.\n"
           "  --scale N   draw each pixel as N x N pixels (1 to 64; default 1).\n") +
           kAddressHelp,
       {{"scale", 0, true}}, 2, 2},
      RunPng);
  add({"put", "put [--id N] [--backups N] FILE~PATH [HOSTFILE|-]",
       "Create or replace an object from a host file or standard input.",
       std::string("Reads HOSTFILE (or standard input for '-' or when absent), at most 4,232,448\n"
                   "bytes, and stores it as the object PATH; an object of that name is replaced\n"
                   "by a new one (other links to the old one keep the old content).\n"
                   "  --id N   object ID of the new object (0 to 65535); default: the replaced\n"
                   "           object's, else 0.\n") +
           kChangeHelp + kAddressHelp,
       {{"id", 0, true}, kBackups}, 1, 2},
      RunPut);
  add({"mkdir", "mkdir [--backups N] FILE~PATH", "Make a directory.",
       std::string("The parent directory must exist.\n") + kChangeHelp, {kBackups}, 1, 1}, RunMkdir);
  add({"rm", "rm [--backups N] FILE~PATH", "Remove an object's entry (the object goes with its last link).",
       kChangeHelp, {kBackups}, 1, 1},
      RunRm);
  add({"rmdir", "rmdir [--backups N] FILE~PATH", "Remove an empty directory.",
       std::string("The directory must hold nothing but \".\" and \"..\".\n") + kChangeHelp,
       {kBackups}, 1, 1},
      RunRmdir);
  add({"mv", "mv [--backups N] FILE~DIR~OLD NEW", "Rename an entry within its directory.",
       std::string("NEW is a plain name (1 to 63 bytes, no '~'); the entry moves to the end of\n"
                   "its directory, as the storage library renames.\n") +
           kChangeHelp,
       {kBackups}, 2, 2},
      RunMv);
  add({"ln", "ln [--backups N] FILE~EXISTING FILE~NEW", "Give an object another name.",
       std::string("Both paths lie in the same storage file; NEW may be in another directory.\n"
                   "Directories cannot be linked.\n") +
           kChangeHelp,
       {kBackups}, 2, 2},
      RunLn);
  add({"new", "new [--backups N] FILE", "Make a new, empty storage file.",
       "Makes FILE with the four standard directories UIW_WINDOW, UI_BITMAP, UI_ICON\n"
       "and UI_HELP, as pixstow does. An existing FILE is never replaced.\n",
       {kBackups}, 1, 1},
      RunNew);
  add({"mount", "mount [-o ro|rw] [-f] FILE MOUNTPOINT", "Show a storage file as a folder (FUSE).",
       "Mounts FILE at the folder MOUNTPOINT, so that every program (ls, cp -r, find,\n"
       "diff -r, rsync, editors) works on its directories and objects as folders and\n"
       "files. Objects show their size, times, link count and inode number; each\n"
       "one's object ID is the extended attribute user.stow.id. Names holding '~' or\n"
       "longer than 63 bytes cannot be made; an object holds at most 4,232,448 bytes.\n"
       "  -o ro   read-only (the default): the file is opened only while a request\n"
       "          runs, so other programs may change it meanwhile.\n"
       "  -o rw   read-write: the mount holds the storage for change for its whole\n"
       "          life, and saves each change when a written file is closed or\n"
       "          synced and after every rename, unlink, mkdir, rmdir and link.\n"
       "  -f      stay in the foreground and log to standard error (else the mount\n"
       "          runs in the background and logs to syslog).\n"
       "End it with 'fusermount3 -u MOUNTPOINT' (or umount).\n",
       {{"", 'o', true}, {"foreground", 'f', false}}, 2, 2},
      RunMount);
  return verbs;
}

std::string GeneralHelp() {
  std::string text =
      "Usage: stowtool VERB [options] operands\n"
      "Look inside, check and change storage files.\n\nVerbs:\n";
  for (const Verb& verb : AllVerbs()) {
    std::string name = "  " + verb.definition.name;
    name.resize(10, ' ');
    text += name + verb.definition.summary + "\n";
  }
  text += std::string(kAddressHelp) +
          "\nEvery verb takes --help. Exit status: 0 success, 1 failure, 2 usage error.\n";
  return text;
}

}  // namespace

const std::vector<Verb>& AllVerbs() {
  static const std::vector<Verb> verbs = MakeVerbs();
  return verbs;
}

}  // namespace stowtool

int main(int argc, char** argv) {
  using namespace stowtool;
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (arguments.empty()) {
    ReportMessage("", "", "no verb given\nTry 'stowtool --help'.");
    return kExitUsage;
  }
  const std::string& name = arguments[0];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && arguments.size() > 1) {
      for (const Verb& verb : AllVerbs())
        if (verb.definition.name == arguments[1]) return Print(VerbHelp(verb.definition)) ? kExitOk : kExitFailure;
    }
    return Print(GeneralHelp()) ? kExitOk : kExitFailure;
  }
  for (const Verb& verb : AllVerbs()) {
    if (verb.definition.name != name) continue;
    try {
      ParsedArguments parsed =
          ParseArguments(verb.definition, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
      if (parsed.help) return Print(VerbHelp(verb.definition)) ? kExitOk : kExitFailure;
      return verb.run(parsed);
    } catch (const UsageError& usage) {
      std::string text = usage.message + "\n";
      WriteAll(2, text.data(), text.size());
      return kExitUsage;
    }
  }
  ReportMessage("", "", "unknown verb '" + Printable(name) + "'\nTry 'stowtool --help'.");
  return kExitUsage;
}
