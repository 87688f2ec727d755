// The pixstow command as a user runs it: arguments, messages on standard
// output (compared byte for byte), exit statuses, and files left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::IconPicture;
using test_support::ProgramResult;
using test_support::TempDir;

// Each test gets its own fixture object, so `dir_` is a new empty folder for every test and files
// from one test never reach another.
class PixstowTest : public ::testing::Test {
 protected:
  ProgramResult Run(const std::vector<std::string>& arguments) {
    // The fixture's folder path goes to the runner along with the arguments, and the tests'
    // relative names such as "missing.ico" only resolve because the program runs against that
    // folder.
    return test_support::RunProgram(PIXSTOW_BINARY, arguments, dir_.path());
  }
  // Runs and expects a refusal: the message, status 1, nothing printed to
  // standard error, and the folder exactly as it was.
  void ExpectRefused(const std::vector<std::string>& arguments, const std::string& message) {
    // Each argument is bracketed so an empty one still shows in a failure trace, e.g. {"face.ico",
    // "out.dat", ""} traces as "[face.ico] [out.dat] [] ".
    std::string trace;
    for (const std::string& a : arguments) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // The listing is taken first so any file created or removed by the refused run shows up as a
    // difference; it compares entries only, not their contents.
    const std::vector<std::string> before = dir_.List();
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.standardOutput, message);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(dir_.List(), before);
  }

  TempDir dir_;
};

TEST_F(PixstowTest, FewerThanTwoArgumentsPrintTheUsageLine) {
  // The usage text starts with a newline and a tab, and both no arguments and one argument must
  // print it exactly.
  const std::string usage = "\n\tSyntax:  pixstow <filename[.ico]> <filename[.dat]> [imagename]\n";
  ExpectRefused({}, usage);
  ExpectRefused({"icon.ico"}, usage);
}

TEST_F(PixstowTest, AnIconThatCannotBeOpenedIsNamedAsTheCommandSawIt) {
  ExpectRefused({"missing.ico", "out.dat"}, "Error opening source file: missing.ico\n");
  // Without a '.', the icon is looked for with ".bmp" appended.
  test_support::WriteIcon(dir_.File("ICON"), IconPicture{});
  // "ICON" exists, but having no '.' it is opened as "ICON.bmp", which is absent, and the message
  // names the appended form.
  ExpectRefused({"ICON", "OUT"}, "Error opening source file: ICON.bmp\n");
  ExpectRefused({"sub", "out.dat"}, "Error opening source file: sub.bmp\n");
  // A directory with an icon name cannot be opened as the source, and the name keeps its own
  // extension in the message. ASSERT stops the test if the directory could not be made.
  ASSERT_EQ(::mkdir(dir_.File("folder.ico").c_str(), 0755), 0);
  ExpectRefused({"folder.ico", "out.dat"}, "Error opening source file: folder.ico\n");
}

TEST_F(PixstowTest, IconFailuresPrintTheirMessagesWithoutALineBreak) {
  IconPicture notIcon;
  // A type other than the default picture's is reported as not an icon, with no line break after
  // the message.
  notIcon.type = 2;
  test_support::WriteIcon(dir_.File("cursor.cur"), notIcon);
  ExpectRefused({"cursor.cur", "out.dat"}, "\"cursor.cur\" is not a Windows icon file.");

  IconPicture small;
  // A 16 by 16 picture is a readable icon but not a compatible one.
  small.width = small.height = 16;
  test_support::WriteIcon(dir_.File("small.ico"), small);
  ExpectRefused({"small.ico", "out.dat"}, "File \"small.ico\" is not of a compatible format.");

  IconPicture truncated;
  // A file cut to 700 bytes still opens, so it is reported as incompatible rather than as an open
  // failure.
  truncated.truncateTo = 700;
  test_support::WriteIcon(dir_.File("cut.ico"), truncated);
  ExpectRefused({"cut.ico", "out.dat"}, "File \"cut.ico\" is not of a compatible format.");
}

TEST_F(PixstowTest, AnExistingOutputFileIsLeftAloneWhenTheIconFails) {
  test_support::WriteFileText(dir_.File("out.dat"), "not touched");
  test_support::WriteIcon(dir_.File("small.ico"), [] {
    IconPicture picture;
    // A colour count of zero fails the icon before the output file is touched.
    picture.colorCount = 0;
    return picture;
  }());
  ExpectRefused({"small.ico", "out.dat"}, "File \"small.ico\" is not of a compatible format.");
  // ExpectRefused only compares names, so the old contents are read back to show they were not
  // rewritten.
  auto bytes = test_support::ReadFileBytes(dir_.File("out.dat"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "not touched");
}

TEST_F(PixstowTest, NamesThatCannotBeUsedAreRefusedBeforeAnythingIsOpened) {
  // The icon is valid, so only the name can cause the refusal.
  test_support::WriteIcon(dir_.File("face.ico"), IconPicture{});
  // The name is upper-cased before it is checked and quoted, so 32 'a' becomes 32 'A' in the
  // message, one over the limit of 31.
  ExpectRefused({"face.ico", "out.dat", std::string(32, 'a')},
                "Image name \"" + std::string(32, 'A') + "\" is longer than 31 characters.\n");
  ExpectRefused({"face.ico", "out.dat", "a~b"},
                "Image name \"A~B\" contains '~', which separates names in a storage.\n");
  ExpectRefused({"face.ico", "out.dat", ""},
                "The image name is empty; give one as the third argument.\n");
  ExpectRefused({"face.ico", "out.dat", ".."},
                "Image name \"..\" is the name of a directory entry.\n");
  // With no third argument the image name comes from the icon's name, and ".ico" leaves nothing
  // once its extension is dropped.
  test_support::WriteIcon(dir_.File(".ico"), IconPicture{});
  ExpectRefused({".ico", "out.dat"}, "The image name is empty; give one as the third argument.\n");
  const std::string longName = std::string(124, 'o');
  // 124 characters plus the appended ".dat" make 128, one over the limit of 127.
  ExpectRefused({"face.ico", longName},
                "Output file name \"" + longName + ".dat\" is longer than 127 characters.\n");
  // A name without '.' gets ".bmp", again 128 characters. "X" is given so the image name cannot be
  // the cause.
  ExpectRefused({longName, "out.dat", "X"},
                "Source file name \"" + longName + ".bmp\" is longer than 127 characters.\n");
  // Refused before the icon is even looked for.
  ExpectRefused({"missing.ico", "out.dat", "a~b"},
                "Image name \"A~B\" contains '~', which separates names in a storage.\n");
}

TEST_F(PixstowTest, AValidIconIsStoredSilently) {
  test_support::WriteIcon(dir_.File("face.ico"), IconPicture{});
  // A fourth argument is ignored.
  ProgramResult result = Run({"face.ico", "out", "Face", "ignored"});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
  // The storage got ".dat"; no working copy or backup is left behind.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"face.ico", "out.dat"}));
}

}  // namespace
