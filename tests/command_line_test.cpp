// Argument rules and the derivation of the source, output and image names.
#include "tool/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storage::kDosPathRules;
using storage::kPosixPathRules;
using storage::PathRules;

// One row of the table: the arguments as typed, the path rules to parse them with, the three names
// expected back, and the exact refusal message. A null refusal means the line must come back ok
// with an empty message.
struct NameCase {
  std::vector<std::string> arguments;
  // Held as a pointer so rows can be brace-initialised and the loop can label a row by comparing
  // it with kDos.
  const PathRules* rules;
  std::string sourceName;
  std::string outputName;
  std::string imageName;
  const char* refusal;  // null: accepted
};

// The two rule sets under short names; the loop tells them apart by pointer identity only.
const PathRules* const kDos = &kDosPathRules;
const PathRules* const kPosix = &kPosixPathRules;

TEST(CommandLineTest, DerivesTheThreeNames) {
  // Under DOS rules "c:\icons\folder.ico" yields the image name FOLDER. Under POSIX rules the same
  // string has no separator, so the name is everything before its first '.', upper-cased:
  // "C:\ICONS\FOLDER". Likewise "a.b.ico" gives "A", because the cut is at the first '.', not the
  // last.
  const NameCase cases[] = {
      // Extensions are appended only to names without any '.'; the icon gets
      // ".bmp" although the usage line says ".ico".
      {{"ICON", "OUT"}, kDos, "ICON.bmp", "OUT.dat", "ICON", nullptr},
      {{"ICON", "OUT"}, kPosix, "ICON.bmp", "OUT.dat", "ICON", nullptr},
      {{".\\ICON", "OUT"}, kDos, ".\\ICON", "OUT.dat", "ICON", nullptr},
      {{"c:\\icons\\folder.ico", "out.dat"},
       kDos,
       "c:\\icons\\folder.ico",
       "out.dat",
       "FOLDER",
       nullptr},
      {{"a.b.ico", "out.dat"}, kDos, "a.b.ico", "out.dat", "A", nullptr},
      {{"a.b.ico", "out.dat"}, kPosix, "a.b.ico", "out.dat", "A", nullptr},
      {{"a.ico", "out.dat", "MyIcon"}, kDos, "a.ico", "out.dat", "MYICON", nullptr},
      {{"a.ico", "out.dat", "MyIcon"}, kPosix, "a.ico", "out.dat", "MYICON", nullptr},
      {{"a.ico", "out.dat", "MyIcon", "ignored", "too"},
       kPosix,
       "a.ico",
       "out.dat",
       "MYICON",
       nullptr},
      // Typed names keep their case; a '.' in a directory counts.
      {{"Icons/Face", "Out/Store"}, kPosix, "Icons/Face.bmp", "Out/Store.dat", "FACE", nullptr},
      {{"my.icons/face", "my.dir/out"}, kPosix, "my.icons/face", "my.dir/out", "FACE", nullptr},
      // On this host '/' separates directories; a '.' in one does not cut the name.
      {{"./icons/folder.ico", "out.dat"},
       kPosix,
       "./icons/folder.ico",
       "out.dat",
       "FOLDER",
       nullptr},
      {{"/home/u/.config/icons/folder.ico", "/tmp/x.dat"},
       kPosix,
       "/home/u/.config/icons/folder.ico",
       "/tmp/x.dat",
       "FOLDER",
       nullptr},
      // ... while backslashes and drive letters are just characters.
      {{"c:\\icons\\folder.ico", "out.dat"},
       kPosix,
       "c:\\icons\\folder.ico",
       "out.dat",
       "C:\\ICONS\\FOLDER",
       nullptr},
      // The file-name part ends at a '~'.
      {{"icon~1.ico", "out.dat"}, kPosix, "icon~1.ico", "out.dat", "ICON", nullptr},
      // Names that cannot be used are refused before anything is opened.
      {{".\\ICON", "OUT"},
       kPosix,
       ".\\ICON",
       "OUT.dat",
       "",
       "The image name is empty; give one as the third argument.\n"},
      {{".ico", "out.dat"},
       kPosix,
       ".ico",
       "out.dat",
       "",
       "The image name is empty; give one as the third argument.\n"},
      {{"a.ico", "out.dat", ""},
       kPosix,
       "a.ico",
       "out.dat",
       "",
       "The image name is empty; give one as the third argument.\n"},
      {{"a.ico", "out.dat", "ui~icon"},
       kPosix,
       "a.ico",
       "out.dat",
       "UI~ICON",
       "Image name \"UI~ICON\" contains '~', which separates names in a storage.\n"},
      {{"a.ico", "out.dat", "."},
       kPosix,
       "a.ico",
       "out.dat",
       ".",
       "Image name \".\" is the name of a directory entry.\n"},
      {{"a.ico", "out.dat", ".."},
       kPosix,
       "a.ico",
       "out.dat",
       "..",
       "Image name \"..\" is the name of a directory entry.\n"},
      {{"a.ico", "out.dat", std::string(31, 'x')},
       kPosix,
       "a.ico",
       "out.dat",
       "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
       nullptr},
      {{"a.ico", "out.dat", std::string(32, 'x')},
       kPosix,
       "a.ico",
       "out.dat",
       "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
       "Image name \"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\" is longer than 31 characters.\n"},
      {{std::string(32, 'y') + ".ico", "out.dat"},
       kPosix,
       std::string(32, 'y') + ".ico",
       "out.dat",
       "YYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY",
       "Image name \"YYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY\" is longer than 31 characters.\n"},
  };
  // Every field is checked on every row, refused ones included, so the names are still derived
  // when the line is refused.
  for (const NameCase& c : cases) {
    std::string trace;
    for (const std::string& a : c.arguments) trace += "[" + a + "] ";
    // Labels any failure with the bracketed arguments and the rule set, so a failing row can be
    // found in the table.
    SCOPED_TRACE(trace + (c.rules == kDos ? "DOS" : "POSIX"));
    CommandLine line = ParseCommandLine(c.arguments, *c.rules);
    EXPECT_EQ(line.names.sourceName, c.sourceName);
    EXPECT_EQ(line.names.outputName, c.outputName);
    EXPECT_EQ(line.names.imageName, c.imageName);
    // ok must be true exactly when no refusal is expected, and the message must then be empty.
    EXPECT_EQ(line.ok, c.refusal == nullptr);
    EXPECT_EQ(line.message, c.refusal ? c.refusal : "");
  }
}

TEST(CommandLineTest, FileNamesMayHave127CharactersWithTheirExtension) {
  // The 127-character limit counts the appended extension: 123 characters plus ".bmp" makes 127
  // and is accepted, while 124 makes 128 and is refused.
  const std::string longest = std::string(123, 's');  // + ".bmp" = 127
  const std::string tooLong = std::string(124, 's');  // + ".bmp" = 128
  // These calls use the overload without a rules argument; the checks hold for either the source
  // or the output position.
  EXPECT_TRUE(ParseCommandLine({longest, "out", "I"}).ok);
  EXPECT_TRUE(ParseCommandLine({"in", longest, "I"}).ok);
  // A typed ".ico" already holds a '.', so nothing is appended and the name stays at 127
  // characters.
  EXPECT_TRUE(ParseCommandLine({std::string(123, 's') + ".ico", "out", "I"}).ok);

  CommandLine source = ParseCommandLine({tooLong, "out", "I"});
  EXPECT_FALSE(source.ok);
  // The refusal quotes the name with its derived extension, not the argument as typed.
  EXPECT_EQ(source.message,
            "Source file name \"" + tooLong + ".bmp\" is longer than 127 characters.\n");
  CommandLine output = ParseCommandLine({"in", tooLong, "I"});
  EXPECT_FALSE(output.ok);
  EXPECT_EQ(output.message,
            "Output file name \"" + tooLong + ".dat\" is longer than 127 characters.\n");
  // A trailing '.' stops any extension from being appended, so 127 'o' plus "." is 128 characters
  // and is refused.
  CommandLine typed = ParseCommandLine({"in", std::string(127, 'o') + ".", "I"});
  EXPECT_FALSE(typed.ok);
}

// With zero or one argument there is nothing to derive, so the result is never ok and the message
// is the usage line alone.
TEST(CommandLineTest, FewerThanTwoArgumentsGiveTheUsageLine) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"icon.ico"}}) {
    CommandLine line = ParseCommandLine(arguments);
    EXPECT_FALSE(line.ok);
    EXPECT_EQ(line.message, "\n\tSyntax:  pixstow <filename[.ico]> <filename[.dat]> [imagename]\n");
  }
}

// Each helper's text is compared whole, because some begin with a line break, some end with one,
// and some have neither.
TEST(CommandLineTest, MessagesAreExactWithOrWithoutAFinalLineBreak) {
  EXPECT_EQ(SourceOpenMessage("a b.ico"), "Error opening source file: a b.ico\n");
  EXPECT_EQ(NotIconMessage("x.ico"), "\"x.ico\" is not a Windows icon file.");
  EXPECT_EQ(IncompatibleIconMessage("x.ico"), "File \"x.ico\" is not of a compatible format.");
  // The error code is printed in decimal inside parentheses; a negative code such as -1 is printed
  // unchanged.
  EXPECT_EQ(OutputFileMessage(22, "Out.dat"), "\nError (22) opening output file: Out.dat");
  EXPECT_EQ(OutputFileMessage(-1, "o"), "\nError (-1) opening output file: o");
  // A '%' in a name is printed as it stands.
  EXPECT_EQ(SourceOpenMessage("100%s.ico"), "Error opening source file: 100%s.ico\n");
}

}  // namespace
