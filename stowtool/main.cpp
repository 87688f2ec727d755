// stowtool: looks inside, checks and changes storage files from the command
// line, through the storage library's public interface only.
//
// - `stowtool VERB [options] operands`; `stowtool --help` lists the verbs,
//   `stowtool VERB --help` explains one, `stowtool --version` tells the
//   version.
// - Reading verbs open the storage read-only and change no file; changing
//   verbs save once, atomically, at the end.
// - Exit statuses: see kStatusHelp (and cli.hpp).
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

const char kVersion[] = "1.1";

const OptionDefinition kJson{"json", 0, false};
const OptionDefinition kBackups{"backups", 0, true};

// Help sections; VerbHelp puts one blank line between sections.
const char kAddressHelp[] =
    "FILE~PATH names an object or directory inside the storage file FILE: the first\n"
    "'~' ends the host file name and every later '~' separates names inside the\n"
    "storage; write \\~ for a '~' and \\\\ for a backslash that belong to a name (a\n"
    "'/' inside the storage is an ordinary byte). A bare FILE is the root directory.\n"
    "Example: icons.dat~UI_ICON~FOLDER.\n";

const char kPatternHelp[] =
    "A last component holding '*' or '?' is matched against the entries of its\n"
    "directory with the storage library's wildcard search ('*' any run of bytes,\n"
    "'?' one byte, case matters); \".\" and \"..\" never match. Quote it for the shell.\n";

const char kNameHelp[] =
    "Names may hold any byte: text output shows control bytes as \\xNN and a\n"
    "backslash as \\\\; --json output gives valid UTF-8 as text and every other\n"
    "byte 0xXX as \\udcXX (see README, JSON output).\n";

const char kChangeHelp[] =
    "The storage is opened for change and saved once, atomically, at the end.\n"
    "  --backups N   keep N (0 to 9) older generations: the previous file becomes\n"
    "                STEM.BK1 (the newest) and older ones move up to STEM.BKN. STEM\n"
    "                is FILE without its extension (icons.dat -> icons.BK1), so\n"
    "                icons.dat and icons.res in one folder share backup files.\n"
    "                Default 0: no backup is kept.\n";

const char kAllOrNothingHelp[] =
    "After a failure nothing is saved: the file stays exactly as it was.\n";

const char kStatusHelp[] =
    "Exit status: 0 success; 1 failure (check: problems found); 2 usage error;\n"
    "3 check only: the file cannot be read as a storage; 4 the output (standard\n"
    "output or a file written) could not be written.\n";

std::string Sections(std::initializer_list<std::string> sections) {
  std::string text;
  for (const std::string& section : sections) {
    if (section.empty()) continue;
    if (!text.empty()) text += "\n";
    text += section;
  }
  return text;
}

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
       Sections({"  -l       add type (d directory, - object), size, object ID, inode, link\n"
                 "           count and modified time.\n"
                 "  -a       also list the entries \".\" and \"..\".\n"
                 "  --json   print one JSON document with every field.\n"
                 "Given an object, ls lists that object alone.\n",
                 kAddressHelp, kNameHelp}),
       {{"", 'l', false}, {"all", 'a', false}, kJson}, 1, 1},
      RunLs);
  add({"tree", "tree [--json] FILE[~DIR]", "Show the whole hierarchy below a directory.",
       Sections({"Directories are shown with a trailing '/'. A directory reached twice (only in\n"
                 "a damaged file) is shown once and reported; the status is then 1.\n"
                 "  --json   print one JSON document (nested \"entries\").\n",
                 kAddressHelp, kNameHelp}),
       {kJson}, 1, 1},
      RunTree);
  add({"cat", "cat FILE~PATH...", "Write objects' bytes to standard output.",
       Sections({"The objects are written one after another, in the order given.\n", kAddressHelp,
                 kPatternHelp}),
       {}, 1, SIZE_MAX},
      RunCat);
  add({"get", "get [-r] [--force] FILE~PATH... [HOSTPATH|-]", "Copy objects (or directories, with -r) to the host.",
       Sections({"Without HOSTPATH each copy takes the entry's name in the current folder (a whole\n"
                 "storage: FILE without its extension); an object copied to an existing folder\n"
                 "takes its name there. With several entries HOSTPATH must be an existing\n"
                 "folder. '-' writes objects to standard output. With -r and one directory,\n"
                 "HOSTPATH is the folder its entries go into (made when missing).\n"
                 "Host files are created new: an existing file or symbolic link is never\n"
                 "overwritten or followed, unless --force is given; even then the new file is\n"
                 "written beside it and renamed over the name, so a symbolic link is replaced,\n"
                 "never written through. Entries whose names are unsafe as host names (empty,\n"
                 "\".\" or \"..\" other than a directory's own first two entries, holding '/' or\n"
                 "a NUL byte) are refused with a message and skipped: nothing is written outside\n"
                 "the folder. The status is 1 when anything was skipped or failed.\n"
                 "  -r, --recursive   copy a directory and everything below it.\n"
                 "  -f, --force       replace existing host files.\n",
                 kAddressHelp, kPatternHelp}),
       {{"recursive", 'r', false}, {"force", 'f', false}}, 1, SIZE_MAX},
      RunGet);
  add({"find", "find [--json] FILE[~DIR] PATTERN | find [--json] --id N FILE[~DIR]",
       "Search a directory by wildcard pattern or by object ID.",
       Sections({"Lists, in directory order, the entries of DIR whose names match PATTERN ('*'\n"
                 "any run of bytes, '?' one byte; case matters) or whose object ID is N, as the\n"
                 "storage library's searches do (\".\" and \"..\" included). Not recursive.\n"
                 "  --id N   search by object ID (0 to 65535).\n"
                 "  --json   print one JSON document.\n",
                 kAddressHelp}),
       {{"id", 0, true}, kJson}, 1, 2},
      RunFind);
  add({"stat", "stat [--json] FILE~PATH", "Show an object's statistics.",
       Sections({"Prints type, size, object ID, inode, link count, created and modified times\n"
                 "and the two extra words of an object or directory.\n"
                 "  --json   print one JSON document.\n",
                 kAddressHelp}),
       {kJson}, 1, 1},
      RunStat);
  add({"du", "du [--json] FILE[~DIR]", "Show the space each directory uses.",
       Sections({"For DIR and every directory below it, one line: the blocks (256 bytes each;\n"
                 "data and index blocks), the bytes and the objects it holds with everything\n"
                 "below it, then its path. An object with several names is counted once.\n"
                 "  --json   print one JSON document.\n",
                 kAddressHelp}),
       {kJson}, 1, 1},
      RunDu);
  add({"check", "check [--json] FILE", "Check a storage file's consistency.",
       "Checks every block, inode, link count, directory and the free lists of FILE\n"
       "and lists each problem found. Status 0: consistent; 1: problems found; 2: usage\n"
       "error; 3: the file cannot be read as a storage; 4: the report could not be\n"
       "written.\n"
       "  --json   print one JSON document.\n",
       {kJson}, 1, 1},
      RunCheck);
  add({"png", "png [--scale N] [--transparent] FILE~PATH... OUT", "Render image objects as PNG.",
       Sections({"An image object holds its width and height (little-endian words) and then one\n"
                 "colour index (0 to 15) per pixel, rows from the top; the PNG uses the fixed\n"
                 "16-colour table (15 is white).\n"
                 "One image object: written to OUT ('-' for standard output).\n"
                 "OUT an existing folder: every image named (a directory: every image in it)\n"
                 "is written there as NAME.png; other objects are skipped.\n"
                 "A directory and OUT not a folder: a contact sheet of its images in directory\n"
                 "order, up to 8 to a row, each above a label with its name; the cells are\n"
                 "separated by a gap of 2 x N pixels in a colour outside the 16-colour table,\n"
                 "so a white pixel and the gap cannot be confused. For a sheet, one line per\n"
                 "image on standard output gives the top-left pixel of its cell and its name\n"
                 "(standard error when the sheet itself goes to standard output).\n"
                 "Files are replaced atomically.\n"
                 "  --scale N       draw each pixel as N x N pixels (1 to 64; default 1).\n"
                 "  --transparent   draw index 15 as transparent instead of white.\n",
                 kAddressHelp, kPatternHelp}),
       {{"scale", 0, true}, {"transparent", 0, false}}, 2, SIZE_MAX},
      RunPng);
  add({"ico", "ico [--transparent] FILE~PATH... OUT", "Write image objects as icon files.",
       Sections({"Writes a 32 x 32, 16-colour Windows icon (.ico) with the fixed colour table as\n"
                 "its palette: pixstow reads it back to the same stored bytes. Only 32 x 32\n"
                 "images fit. OUT is the icon file ('-' for standard output), or an existing\n"
                 "folder where every image named (a directory: every 32 x 32 image in it) is\n"
                 "written as NAME.ico. Files are replaced atomically.\n"
                 "  --transparent   mark index 15 transparent in the icon's mask.\n",
                 kAddressHelp, kPatternHelp}),
       {{"transparent", 0, false}}, 2, SIZE_MAX},
      RunIco);
  add({"import", "import [--name NAME] [--dither] [--report] [--backups N] FILE[~DIR] PICTURE...",
       "Store icons and pictures as 32 x 32 images, many in one go.",
       Sections({"Each PICTURE (a Windows icon of any sizes and depths, PNG, BMP or GIF, told by\n"
                 "its first bytes) is stored as a 32 x 32 image: named after its file name up\n"
                 "to the first '.', upper-cased, replacing an image of that name, object ID 0.\n"
                 "A 32 x 32, 16-colour icon is stored exactly as pixstow stores it. From other\n"
                 "icons the image that gives the best 32 x 32 result is taken: an exact one,\n"
                 "else the smallest not below 32 x 32, the deepest colour first. A picture of\n"
                 "another size is scaled (area averaging in linear light, aspect kept,\n"
                 "transparent margins); each pixel becomes the nearest of the 16 colours\n"
                 "(CIELAB), a pixel below half opacity index 15 (white, also transparent).\n"
                 "DIR defaults to UI_ICON; a missing FILE is created with the four standard\n"
                 "directories. The storage is opened once and saved once. A picture that\n"
                 "cannot be used (unreadable, damaged, over 16,384 pixels on a side, more\n"
                 "pixels than its bytes could hold) is reported on standard error and skipped;\n"
                 "the rest are stored, and the status is then 1.\n"
                 "  --name NAME   the image name, for a single PICTURE.\n"
                 "  --dither      spread each pixel's colour error to its neighbours\n"
                 "                (Floyd-Steinberg, serpentine).\n"
                 "  --report      after the save, print one line per stored picture: file,\n"
                 "                name, what was read, mean colour error (CIEDE2000).\n",
                 kChangeHelp, kAddressHelp}),
       {{"name", 0, true}, {"dither", 0, false}, {"report", 0, false}, kBackups}, 2, SIZE_MAX},
      RunImport);
  add({"put", "put [--id N] [--no-clobber] [--backups N] FILE~PATH HOSTFILE|-\n"
              "       stowtool put -r [--no-clobber] [--backups N] HOSTDIR FILE~DIR",
       "Create or replace objects from host files or standard input.",
       Sections({"Reads HOSTFILE ('-': standard input, refused when it is a terminal), at most\n"
                 "4,232,448 bytes, and stores it as the object PATH; an object of that name is\n"
                 "replaced by a new one (other links to the old one keep the old content).\n"
                 "With -r, the files and folders below HOSTDIR are stored below DIR (made when\n"
                 "missing); other kinds of host file are skipped with a message.\n"
                 "  --id N            object ID of a new object (0 to 65535); default: the\n"
                 "                    replaced object's, else 0.\n"
                 "  -n, --no-clobber  never replace an object: an existing name is an error.\n"
                 "  -r, --recursive   store a host folder's tree.\n",
                 kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
       {{"id", 0, true}, {"no-clobber", 'n', false}, {"recursive", 'r', false}, kBackups}, 2, 2},
      RunPut);
  add({"mkdir", "mkdir [-p] [--backups N] FILE~PATH...", "Make directories.",
       Sections({"The parent directory must exist, unless -p is given.\n"
                 "  -p, --parents   make missing parents too; an existing directory is fine.\n",
                 kChangeHelp, kAllOrNothingHelp}),
       {{"parents", 'p', false}, kBackups}, 1, SIZE_MAX},
      RunMkdir);
  add({"rm", "rm [-r] [--backups N] FILE~PATH...", "Remove objects' entries (an object goes with its last link).",
       Sections({"  -r, --recursive   remove directories and everything below them.\n", kChangeHelp,
                 kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
       {{"recursive", 'r', false}, kBackups}, 1, SIZE_MAX},
      RunRm);
  add({"rmdir", "rmdir [--backups N] FILE~PATH...", "Remove empty directories.",
       Sections({"A directory must hold nothing but \".\" and \"..\".\n", kChangeHelp,
                 kAllOrNothingHelp}),
       {kBackups}, 1, SIZE_MAX},
      RunRmdir);
  add({"mv", "mv [--backups N] FILE~PATH NEW | FILE~PATH FILE~DIR[~NEW]", "Rename or move an entry.",
       Sections({"NEW without '~' is a new name in the same directory (1 to 63 bytes); the\n"
                 "entry moves to the end of its directory, as the storage library renames. An\n"
                 "address moves the entry to another directory of the same storage (into DIR\n"
                 "under its own name when DIR is an existing directory); a directory moves\n"
                 "with everything in it, never below itself.\n",
                 kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
       {kBackups}, 2, 2},
      RunMv);
  add({"cp", "cp [--backups N] FILE~PATH FILE~DIR[~NEW]", "Copy an object inside a storage.",
       Sections({"The copy is a new object with the same bytes and object ID; an existing\n"
                 "directory as the target takes the copy under the object's own name. An\n"
                 "existing object of the new name is an error.\n",
                 kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
       {kBackups}, 2, 2},
      RunCp);
  add({"ln", "ln [--backups N] FILE~EXISTING FILE~NEW", "Give an object another name.",
       Sections({"Both paths lie in the same storage file; NEW may be in another directory.\n"
                 "Directories cannot be linked.\n",
                 kChangeHelp, kAllOrNothingHelp}),
       {kBackups}, 2, 2},
      RunLn);
  add({"new", "new FILE", "Make a new, empty storage file.",
       "Makes FILE with the four standard directories UIW_WINDOW, UI_BITMAP, UI_ICON\n"
       "and UI_HELP, as pixstow does. An existing FILE is never replaced.\n",
       {}, 1, 1},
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
  return text + "\n" + kAddressHelp + "\n" +
         "Every verb takes --help; stowtool --version tells the version.\n" + kStatusHelp;
}

std::string VersionText() {
  return std::string("stowtool ") + kVersion + " (pixstow)\nreads and writes storage files of format 3.1\n";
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
    try {
      ParsedArguments parsed =
          ParseArguments(verb.definition, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
      if (parsed.help) return Print(VerbHelp(verb.definition)) ? kExitOk : OutputFailed(verb.definition.name);
      return verb.run(parsed);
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
