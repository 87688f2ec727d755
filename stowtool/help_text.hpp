// Pieces of help text and options that several verbs' definitions share.
#pragma once

#include <initializer_list>
#include <string>

#include "stowtool/cli.hpp"

namespace stowtool {

const OptionDefinition kJson{"json", 0, false};
const OptionDefinition kBackups{"backups", 0, true};
// -f and -n: one meaning wherever something could be replaced (ClobberRule).
const OptionDefinition kForce{"force", 'f', false};
const OptionDefinition kNoClobber{"no-clobber", 'n', false};

// -q: the verb's result only (Quiet); each verb's help says what it leaves out.
const OptionDefinition kQuiet{"quiet", 'q', false};

// -h is human-readable sizes wherever sizes are printed, and nothing else.
const OptionDefinition kHuman{"human-readable", 'h', false};

// Help sections; VerbHelp puts one blank line between sections.
inline constexpr char kAddressHelp[] =
    "FILE~PATH names an object or directory inside the storage file FILE: the first\n"
    "'~' ends the host file name and every later '~' separates names inside the\n"
    "storage; write \\~, \\*, \\? and \\\\ for a '~', '*', '?' and backslash that belong\n"
    "to a name (a '/' inside the storage is an ordinary byte). A bare FILE is the\n"
    "root directory. Example: icons.dat~UI_ICON~FOLDER.\n";

inline constexpr char kPatternHelp[] =
    "A last component holding '*' or '?' is matched against the entries of its\n"
    "directory ('*' any run of bytes, '?' one byte, case matters; \\* and \\? are the\n"
    "bytes themselves); \".\" and \"..\" never match. Quote it for the shell.\n";

// -f and -n where objects are stored inside a storage.
inline constexpr char kReplaceInsideHelp[] =
    "An object that exists under the new name is kept and reported (error 17):\n"
    "  -f, --force        replace it by the new object (a directory never is).\n"
    "  -n, --no-clobber   keep it and go on quietly.\n";

// -f and -n where files are written on the host.
inline constexpr char kReplaceHostHelp[] =
    "A host file that exists under the name is kept and reported (error 17):\n"
    "  -f, --force        replace it: the new file is written beside it and renamed\n"
    "                     over the name (a symbolic link is replaced, never\n"
    "                     written through).\n"
    "  -n, --no-clobber   keep it and go on quietly.\n";

inline constexpr char kNameHelp[] =
    "Names may hold any byte: text output shows control bytes as \\xNN and a\n"
    "backslash as \\\\; --json output gives valid UTF-8 as text and every other\n"
    "byte 0xXX as \\udcXX (see README, JSON output).\n";

// Every verb takes --wait; VerbHelp shows it.
inline constexpr char kWaitHelp[] =
    "  --wait SECONDS   wait up to SECONDS (0 to 3600; default 5) for another\n"
    "                   program that holds the storage; 0 fails at once.\n";

inline constexpr char kChangeHelp[] =
    "The storage is opened for change and saved once, atomically, at the end.\n"
    "  --backups N   keep N (0 to 9) older generations: the previous file becomes\n"
    "                STEM.BK1 (the newest) and older ones move up to STEM.BKN. STEM\n"
    "                is FILE without its extension (icons.dat -> icons.BK1), so\n"
    "                icons.dat and icons.res in one folder share backup files.\n"
    "                Default 0: no backup is kept.\n";

inline constexpr char kAllOrNothingHelp[] =
    "After a failure nothing is saved: the file stays exactly as it was.\n";

inline constexpr char kStatusHelp[] =
    "Exit status: 0 success; 1 failure (check: problems found); 2 usage error;\n"
    "3 check only: the file cannot be read as a storage; 4 the output (standard\n"
    "output or a file written) could not be written.\n";

// The sections joined by blank lines; empty ones are left out.
inline std::string Sections(std::initializer_list<std::string> sections) {
  std::string text;
  for (const std::string& section : sections) {
    if (section.empty()) continue;
    if (!text.empty()) text += "\n";
    text += section;
  }
  return text;
}

}  // namespace stowtool
