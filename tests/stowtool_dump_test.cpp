// stowtool dump: a tree as text (byte-exact, from the layout of the lines),
// image objects drawn as their rows of indices, git's text conversion, and
// dump --script, whose batch makes a storage that diff finds equal.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;

const char kTime[] = "2023-11-14T22:13:20Z";  // 1700000000

class DumpTest : public test_support::StowtoolFixture {
 protected:
  // stowtool with SOURCE_DATE_EPOCH set.
  ProgramResult StowAt(const std::string& epoch, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"SOURCE_DATE_EPOCH=" + epoch, STOWTOOL_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::RunProgram("/usr/bin/env", command, dir_.path());
  }
  void OkAt(const std::string& epoch, const std::vector<std::string>& arguments) {
    ProgramResult result = StowAt(epoch, arguments);
    ASSERT_EQ(result.exitStatus, 0) << Join(arguments) << "\n" << result.standardError;
  }
  // The image pixel (x + y) mod 16.
  static std::vector<uint8_t> Diagonal() {
    std::vector<uint8_t> indices(1024);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>((i % 32 + i / 32) % 16);
    return test_support::ImageObject(32, 32, indices);
  }
  std::string Sha256Of(const std::string& file) {
    ProgramResult result = test_support::RunProgram("/usr/bin/sha256sum", {file}, dir_.path());
    EXPECT_EQ(result.exitStatus, 0);
    return result.standardOutput.substr(0, 64);
  }
  // A storage with an image, an object under a name that needs escaping and
  // a second name of it in a subdirectory that has an extra word, every
  // time 1700000000.
  void Fixture(const std::string& name) {
    OkAt("1700000000", {"new", name});
    test_support::WriteFileBytes(dir_.File("face.bin"), Diagonal());
    test_support::WriteFileText(dir_.File("abc.txt"), "abc");
    test_support::WriteFileText(dir_.File("fixture.stow"),
                                "put face.bin ~UI_ICON~FACE\n"
                                "put --id 7 abc.txt '~UI_HELP~a\\*b'\n"
                                "mkdir ~UI_HELP~sub\n"
                                "attr --extra1 5 ~UI_HELP~sub\n"
                                "ln '~UI_HELP~a\\*b' ~UI_HELP~sub~again\n");
    OkAt("1700000000", {"batch", name, "fixture.stow"});
  }
};

TEST_F(DumpTest, TreeAsTextWithImageRows) {
  Fixture("s.dat");
  const std::string face = Sha256Of("face.bin");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string rows;
  for (int y = 0; y < 32; ++y) {
    rows += "    ";
    for (int x = 0; x < 32; ++x) rows += "0123456789abcdef"[(x + y) % 16];
    rows += "\n";
  }
  const std::string t = std::string(" created=") + kTime + " modified=" + kTime;
  // Sizes: "." 11 and ".." 12 bytes, then 10 + name length per entry.
  const std::string expected =
      "~ directory size=96 id=0 links=6" + t + "\n" +
      "~UIW_WINDOW directory size=23 id=0 links=2" + t + "\n" +
      "~UI_BITMAP directory size=23 id=0 links=2" + t + "\n" +
      "~UI_ICON directory size=37 id=0 links=2" + t + "\n" +
      "~UI_ICON~FACE object size=1028 id=0 links=1" + t + " sha256=" + face + "\n" + rows +
      "~UI_HELP directory size=49 id=0 links=3" + t + "\n" +
      "~UI_HELP~a\\*b object size=3 id=7 links=2" + t + " sha256=" + abc + "\n" +
      "~UI_HELP~sub directory size=38 id=0 links=2 extra=5,0" + t + "\n" +
      "~UI_HELP~sub~again object size=3 id=7 links=2" + t + " sha256=" + abc + "\n";
  EXPECT_EQ(Ok({"dump", "s.dat"}), expected);

  // Without times; a directory below the root; a single object.
  std::string untimed = Ok({"dump", "--no-times", "s.dat~UI_HELP"});
  EXPECT_EQ(untimed, "~UI_HELP directory size=49 id=0 links=3\n"
                     "~UI_HELP~a\\*b object size=3 id=7 links=2 sha256=" + abc + "\n"
                     "~UI_HELP~sub directory size=38 id=0 links=2 extra=5,0\n"
                     "~UI_HELP~sub~again object size=3 id=7 links=2 sha256=" + abc + "\n");
  EXPECT_EQ(Ok({"dump", "--no-times", "s.dat~UI_ICON~FACE"}),
            "~UI_ICON~FACE object size=1028 id=0 links=1 sha256=" + face + "\n" + rows);

  // Trouble: a missing storage, a missing path, options that do not fit.
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  for (const Case& c : {Case{{"dump", "none.dat"}, 1}, Case{{"dump", "s.dat~NOPE"}, 1},
                        Case{{"dump", "--data", "d", "s.dat"}, 2}, Case{{"dump", "--script", "--no-times", "s.dat"}, 2},
                        Case{{"dump", "s.dat", "t.dat"}, 2}}) {
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status) << Join(c.arguments);
    EXPECT_EQ(result.standardOutput, "") << Join(c.arguments);
    EXPECT_NE(result.standardError, "") << Join(c.arguments);
  }
}

TEST_F(DumpTest, ScriptMakesTheStorageAgain) {
  Fixture("a.dat");
  PutBytes("a.dat~UI_BITMAP~big", test_support::Pattern(70000, 3), {"--id", "65535"});
  PutBytes("a.dat~UI_BITMAP~empty", {});
  PutBytes("a.dat~UI_BITMAP~it's \"quoted\" \\ #1", {'q'});
  Ok({"mkdir", "-p", "a.dat~deep~er~still"});
  Ok({"rmdir", "a.dat~UIW_WINDOW"});
  // The script goes to standard output, the bytes into a folder.
  ProgramResult script = StowRedirected("> rebuild.stow", {"dump", "--script", "--data", "bytes", "a.dat"});
  ASSERT_EQ(script.exitStatus, 0) << script.standardError;
  // Into a fresh storage (which has UIW_WINDOW) as a later time, from another folder.
  ASSERT_EQ(::mkdir(dir_.File("elsewhere").c_str(), 0755), 0);
  OkAt("1800000000", {"new", "b.dat"});
  ProgramResult batch = test_support::RunProgram(
      "/bin/sh", {"-c", "SOURCE_DATE_EPOCH=1800000000 exec \"$0\" batch ../b.dat - < ../rebuild.stow", STOWTOOL_BINARY},
      dir_.File("elsewhere"));
  ASSERT_EQ(batch.exitStatus, 0) << batch.standardError;
  ProgramResult diff = Stow({"diff", "a.dat", "b.dat"});
  EXPECT_EQ(diff.exitStatus, 0) << diff.standardOutput << diff.standardError;
  EXPECT_EQ(diff.standardOutput, "");
  // Objects keep their modified times; a second name stays a link.
  const std::string dumped = Ok({"dump", "b.dat~UI_HELP"});
  EXPECT_NE(dumped.find("~UI_HELP~sub~again object size=3 id=7 links=2 created=2027-01-15T08:00:00Z modified=" +
                        std::string(kTime)),
            std::string::npos)
      << dumped;
  EXPECT_EQ(Ok({"dump", "--no-times", "b.dat~UI_BITMAP~empty"}),
            "~UI_BITMAP~empty object size=0 id=0 links=1 "
            "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  // Run again on the result: nothing changes.
  ASSERT_EQ(Stow({"batch", "b.dat", "rebuild.stow"}).exitStatus, 0);
  EXPECT_EQ(Stow({"diff", "a.dat", "b.dat"}).exitStatus, 0);

  // A directory's script empties only that directory of the other storage.
  ProgramResult part = StowRedirected("> part.stow", {"dump", "--script", "--data", "bytes", "a.dat~UI_HELP"});
  ASSERT_EQ(part.exitStatus, 0) << part.standardError;
  Ok({"new", "c.dat"});
  PutBytes("c.dat~UI_HELP~old", {'o'});
  ASSERT_EQ(Stow({"batch", "c.dat", "part.stow"}).exitStatus, 0);
  EXPECT_EQ(Stow({"diff", "a.dat~UI_HELP", "c.dat~UI_HELP"}).exitStatus, 0);
  EXPECT_EQ(Ok({"dump", "--no-times", "c.dat~UIW_WINDOW"}), "~UIW_WINDOW directory size=23 id=0 links=2\n");
}

TEST_F(DumpTest, DataFolderHoldingATildeIsRefused) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~x", {'x'});
  ProgramResult result = Stow({"dump", "--script", "--data", "a~b", "s.dat"});
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_NE(result.standardError.find("give another --data"), std::string::npos) << result.standardError;
  EXPECT_EQ(result.standardOutput, "");
}

TEST_F(DumpTest, NameWithLineBreakIsLeftOutOfAScript) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~two\nlines", {'x'});
  PutBytes("s.dat~UI_HELP~fine", {'y'});
  ProgramResult result = Stow({"dump", "--script", "--data", "bytes", "s.dat"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("line break"), std::string::npos) << result.standardError;
  EXPECT_EQ(result.standardOutput.find("two"), std::string::npos);
  EXPECT_NE(result.standardOutput.find("~UI_HELP~fine"), std::string::npos);
  // The text dump shows it on one line.
  EXPECT_NE(Ok({"dump", "s.dat"}).find("~UI_HELP~two\\x0alines object"), std::string::npos);
}

// git shows a changed storage through dump as a text conversion: the rows
// of the pixels that changed.
TEST_F(DumpTest, GitDiffShowsChangedPixels) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "no git";
  Fixture("icons.dat");
  const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
  const std::string script =
      "set -e; " + git + "init -q .; echo '*.dat diff=stow' > .gitattributes; "
      "git config diff.stow.textconv '" + std::string(STOWTOOL_BINARY) + " dump'; " +
      git + "add .gitattributes icons.dat; " + git + "commit -qm icons; "
      "printf '\\040\\000\\040\\000' > face.bin; head -c 1024 /dev/zero >> face.bin; "
      "SOURCE_DATE_EPOCH=1700000000 '" + std::string(STOWTOOL_BINARY) + "' put -f face.bin icons.dat~UI_ICON~FACE; "
      "git diff";
  ProgramResult result = test_support::RunProgram("/bin/sh", {"-c", script}, dir_.path());
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_NE(result.standardOutput.find("\n-    0123456789abcdef0123456789abcdef\n"), std::string::npos)
      << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("\n+    00000000000000000000000000000000\n"), std::string::npos)
      << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("\n-~UI_ICON~FACE object size=1028"), std::string::npos);
}

}  // namespace

#endif
