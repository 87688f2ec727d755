// stowtool's verbs as the shell's habits would have them: several operands,
// patterns in the last component, recursive removal, making and storing,
// copies and moves inside a storage, replacing host files without following
// links, refusing to clobber, and du's figures.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::Pattern;
using test_support::ProgramResult;
using test_support::Text;
using ShellTest = test_support::StowtoolFixture;

TEST_F(ShellTest, SeveralOperandsAndPatterns) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~ALPHA", {'a'});
  PutBytes("s.dat~UI_ICON~BETA", {'b'});
  PutBytes("s.dat~UI_ICON~ALTO", {'c'});
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~BETA", "s.dat~UI_ICON~ALPHA"}), "ba");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~AL*"}), "ac");    // directory order
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~?ET?"}), "b");

  // A pattern never matches "." or "..", and one that matches nothing fails.
  const std::string before = Bytes("s.dat");
  ProgramResult none = Stow({"rm", "s.dat~UI_ICON~Z*"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.standardError, "stowtool rm: s.dat~UI_ICON~Z*: no match (error 2)\n");
  // One operand that cannot be removed: nothing is removed.
  ProgramResult partly = Stow({"rm", "s.dat~UI_ICON~ALPHA", "s.dat~UI_ICON~NOPE"});
  EXPECT_EQ(partly.exitStatus, 1);
  EXPECT_EQ(partly.standardError,
            "stowtool rm: s.dat~UI_ICON~NOPE: not found; nothing was removed (rm -f skips missing names) (error 2)\n");
  EXPECT_EQ(Bytes("s.dat"), before);

  Ok({"rm", "s.dat~UI_ICON~AL*", "s.dat~UI_ICON~BETA"});
  EXPECT_EQ(Ok({"ls", "-a", "s.dat~UI_ICON"}), ".\n..\n");
  Ok({"mkdir", "s.dat~A", "s.dat~B"});
  Ok({"rmdir", "s.dat~A", "s.dat~B"});
  EXPECT_EQ(Ok({"ls", "s.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");

  // get copies what a pattern names into a folder.
  PutBytes("s.dat~UI_HELP~one", {'1'});
  PutBytes("s.dat~UI_HELP~two", {'2'});
  ASSERT_EQ(::mkdir(dir_.File("out").c_str(), 0755), 0);
  Ok({"get", "s.dat~UI_HELP~*", "out"});
  EXPECT_EQ(Bytes("out/one") + Bytes("out/two"), "12");
  ExpectConsistent("s.dat");
}

// Every verb that takes several operands expands a last component holding
// '*' or '?' by one rule: reading verbs show each match, mv moves each (one
// match may be renamed), and a pattern without a match is "no match".
TEST_F(ShellTest, EveryVerbOfSeveralOperandsExpandsPatterns) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~TA", {'a'});
  PutBytes("s.dat~UI_ICON~TB", {'b', 'b'});
  PutBytes("s.dat~UI_ICON~X", {'x'});
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standardOutput;  // checked up to its length when `prefix`
    std::string standardError;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {{"ls", "s.dat~UI_ICON~T*"}, 0, "s.dat~UI_ICON~TA:\nTA\n\ns.dat~UI_ICON~TB:\nTB\n", ""},
      {{"ls", "s.dat~UI_I?ON"}, 0, "TA\nTB\nX\n", ""},  // one match: that directory
      {{"ls", "s.dat~UI_ICON~Z*", "s.dat~UI_ICON~X"}, 1, "s.dat~UI_ICON~X:\nX\n", "stowtool ls: s.dat~UI_ICON~Z*: no match (error 2)\n"},
      {{"stat", "s.dat~UI_ICON~T?"}, 0, "path:        s.dat~UI_ICON~TA\n", "", true},
      {{"stat", "s.dat~UI_ICON~Z?"}, 1, "", "stowtool stat: s.dat~UI_ICON~Z?: no match (error 2)\n"},
      {{"mv", "s.dat~UI_ICON~Z*", "s.dat~UI_HELP"}, 1, "", "stowtool mv: s.dat~UI_ICON~Z*: no match (error 2)\n"},
      {{"mv", "s.dat~UI_ICON~T*", "NEW"}, 2, "",
       "stowtool mv: 's.dat~UI_ICON~T*' matches several entries: give a directory FILE~DIR (see 'stowtool mv "
       "--help')\n"},
      {{"mv", "s.dat~UI_ICON~T*", "s.dat~UI_BITMAP"}, 0, "", ""},
      {{"mv", "s.dat~UI_ICON~?", "Y"}, 0, "", ""},  // one match, renamed
      {{"mv", "s.dat~UI_BITMAP~*", "s.dat~UI_ICON~Y", "s.dat~UI_HELP"}, 0, "", ""},
      {{"cat", "s.dat~UI_HELP~*"}, 0, "abbx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(c.prefix ? result.standardOutput.substr(0, c.standardOutput.size()) : result.standardOutput,
              c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
  }
  // stat of a pattern shows every match, as of both names typed.
  EXPECT_EQ(Ok({"stat", "s.dat~UI_HELP~T*"}), Ok({"stat", "s.dat~UI_HELP~TA", "s.dat~UI_HELP~TB"}));
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON", "s.dat~UI_BITMAP"}), "s.dat~UI_ICON:\n\ns.dat~UI_BITMAP:\n");
  ExpectConsistent("s.dat");
}

// -h is human-readable sizes wherever sizes are printed, and nothing else:
// help is --help.
TEST_F(ShellTest, DashHIsHumanSizesAndHelpIsDashDashHelp) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~big", Pattern(1536, 3));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string found;  // in standard output, or standard error for a usage error
  };
  const std::vector<Case> cases = {
      {{"info", "-h", "s.dat"}, 0, "\nspace left:     16M (free blocks"},
      {{"stat", "-h", "s.dat~UI_HELP~big"}, 0, "\nsize:        1.5K\n"},
      {{"ls", "-lh", "s.dat~UI_HELP"}, 0, "1.5K"},
      {{"du", "-sh", "s.dat~UI_HELP"}, 0, "1.6K"},  // with the directory's own bytes
      {{"cat", "-h", "s.dat~UI_HELP~big"}, 2, "stowtool cat: unknown option -h (see 'stowtool cat --help')\n"},
      {{"rm", "-h", "s.dat~UI_HELP~big"}, 2, "stowtool rm: unknown option -h (see 'stowtool rm --help')\n"},
      {{"info", "--help"}, 0, "Usage: stowtool info [-h] [--json] FILE\n"},
  };
  const std::string before = Bytes("s.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    const std::string& text = c.status == 2 ? result.standardError : result.standardOutput;
    EXPECT_NE(text.find(c.found), std::string::npos) << text;
  }
  EXPECT_EQ(Bytes("s.dat"), before);
}

// -v on every changing verb: one line per entry changed.
TEST_F(ShellTest, EveryChangingVerbTellsWhatItChanged) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~x", {'x'});
  test_support::WriteIcon(dir_.File("face.ico"), {});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"mkdir", "-pv", "s.dat~A~B", "s.dat~UI_ICON"}, "made s.dat~A\nmade s.dat~A~B\n"},
      {{"mv", "-v", "s.dat~A~B", "s.dat~UI_HELP"}, "s.dat~A~B -> s.dat~UI_HELP~B\n"},
      {{"mv", "-v", "s.dat~UI_HELP~B", "C"}, "s.dat~UI_HELP~B -> s.dat~UI_HELP~C\n"},
      {{"ln", "-v", "s.dat~UI_HELP~x", "s.dat~UI_ICON"}, "s.dat~UI_HELP~x -> s.dat~UI_ICON~x\n"},
      {{"rmdir", "-v", "s.dat~UI_HELP~C", "s.dat~A"}, "removed s.dat~UI_HELP~C\nremoved s.dat~A\n"},
      {{"rm", "-v", "s.dat~UI_ICON~x"}, "removed s.dat~UI_ICON~x\n"},
      {{"cp", "-v", "s.dat~UI_HELP~x", "s.dat~UI_ICON"}, "s.dat~UI_HELP~x -> s.dat~UI_ICON~x\n"},
      {{"import", "-v", "s.dat", "face.ico"}, "face.ico -> s.dat~UI_ICON~FACE\n"},
      {{"import", "-nv", "s.dat", "face.ico"}, ""},  // kept: nothing changed, nothing told
  };
  for (const auto& [arguments, told] : cases) EXPECT_EQ(Ok(arguments), told) << Join(arguments);
  EXPECT_EQ(Ok({"ls", "s.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  ExpectConsistent("s.dat");
}

TEST_F(ShellTest, RecursiveRemovalMakingAndStoring) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "-p", "s.dat~A~B~C", "s.dat~UI_ICON"});  // existing directories are fine with -p
  EXPECT_EQ(Ok({"tree", "s.dat~A"}), "s.dat~A/\n`-- B/\n    `-- C/\n");
  ProgramResult overObject = Stow({"mkdir", "-p", "s.dat~UI_ICON~X"});
  EXPECT_EQ(overObject.exitStatus, 0);
  PutBytes("s.dat~UI_ICON~OBJ", {'o'});
  ProgramResult blocked = Stow({"mkdir", "-p", "s.dat~UI_ICON~OBJ~Y"});
  EXPECT_EQ(blocked.exitStatus, 1);
  EXPECT_EQ(blocked.standardError, "stowtool mkdir: s.dat~UI_ICON~OBJ: not a directory (error 20)\n");

  // put -r stores a host tree; get -r gives it back.
  ASSERT_EQ(::mkdir(dir_.File("host").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("host/sub").c_str(), 0755), 0);
  test_support::WriteFileBytes(dir_.File("host/big"), Pattern(40000, 3));
  test_support::WriteFileBytes(dir_.File("host/sub/small"), {'s'});
  ASSERT_EQ(::symlink("big", dir_.File("host/link").c_str()), 0);
  ProgramResult put = Stow({"put", "-r", "host", "s.dat~A~B~C~in"});
  EXPECT_EQ(put.exitStatus, 1);  // something was skipped, as for cp -r
  EXPECT_EQ(put.standardError, "stowtool put: host/link: a symbolic link; skipped (-L follows links) (error 40)\n");
  EXPECT_EQ(Ok({"tree", "s.dat~A~B~C~in"}), "s.dat~A~B~C~in/\n|-- big\n`-- sub/\n    `-- small\n");
  Ok({"get", "-r", "s.dat~A~B~C~in", "back"});
  EXPECT_EQ(Bytes("back/big"), Text(Pattern(40000, 3)));
  EXPECT_EQ(Bytes("back/sub/small"), "s");
  // An existing object is kept and reported; --no-clobber keeps it quietly,
  // --force replaces it.
  test_support::WriteFileBytes(dir_.File("host/sub/small"), {'t'});
  ProgramResult kept = Stow({"put", "-r", "host", "s.dat~A~B~C~in"});
  EXPECT_EQ(kept.exitStatus, 1);
  EXPECT_EQ(kept.standardError,
            "stowtool put: s.dat~A~B~C~in~big: exists (-f replaces it, -n keeps it) (error 17)\n"
            "stowtool put: host/link: a symbolic link; skipped (-L follows links) (error 40)\n"
            "stowtool put: s.dat~A~B~C~in~sub~small: exists (-f replaces it, -n keeps it) (error 17)\n");
  ProgramResult quiet = Stow({"put", "-r", "--no-clobber", "host", "s.dat~A~B~C~in"});
  EXPECT_EQ(quiet.standardError, "stowtool put: host/link: a symbolic link; skipped (-L follows links) (error 40)\n");
  EXPECT_EQ(Ok({"cat", "s.dat~A~B~C~in~sub~small"}), "s");
  EXPECT_EQ(Stow({"put", "-r", "-f", "host", "s.dat~A~B~C~in"}).exitStatus, 1);  // the link again
  EXPECT_EQ(Ok({"cat", "s.dat~A~B~C~in~sub~small"}), "t");

  // rm -r takes a whole tree; everything it held is free again.
  ProgramResult notRecursive = Stow({"rm", "s.dat~A"});
  EXPECT_EQ(notRecursive.standardError, "stowtool rm: s.dat~A: is a directory (use rmdir, or rm -r) (error 21)\n");
  Ok({"rm", "-r", "s.dat~A"});
  EXPECT_EQ(Ok({"ls", "s.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  ExpectConsistent("s.dat");
  const std::string info = Ok({"info", "s.dat"});
  EXPECT_NE(info.find("inodes in use:  7\n"), std::string::npos) << info;  // root, 4 directories, X, OBJ
}

TEST_F(ShellTest, CopiesAndMovesInsideAStorage) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~A", Pattern(700, 1), {"--id", "9"});
  // cp: a new object with the same bytes and ID; into a directory under its name.
  Ok({"cp", "s.dat~UI_ICON~A", "s.dat~UI_HELP"});
  Ok({"cp", "s.dat~UI_ICON~A", "s.dat~UI_BITMAP~COPY"});
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~A"}), Text(Pattern(700, 1)));
  EXPECT_EQ(Ok({"find", "--id", "9", "s.dat~UI_BITMAP"}), "s.dat~UI_BITMAP~COPY\n");
  EXPECT_NE(Ok({"stat", "s.dat~UI_ICON~A"}).find("links:       1\n"), std::string::npos);
  PutBytes("s.dat~UI_HELP~A", {'x'});  // the copy is its own object
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~A"}), Text(Pattern(700, 1)));

  // mv to another directory: the same object, its ID kept, one name.
  Ok({"mv", "s.dat~UI_ICON~A", "s.dat~UIW_WINDOW~MOVED"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "");
  EXPECT_EQ(Ok({"find", "--id", "9", "s.dat~UIW_WINDOW"}), "s.dat~UIW_WINDOW~MOVED\n");
  EXPECT_NE(Ok({"stat", "s.dat~UIW_WINDOW~MOVED"}).find("links:       1\n"), std::string::npos);
  Ok({"mv", "s.dat~UIW_WINDOW~MOVED", "s.dat~UI_ICON"});  // into a directory, under its own name
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~MOVED"}), Text(Pattern(700, 1)));

  // A directory moves with everything in it; its ".." names the new parent.
  Ok({"mkdir", "s.dat~UI_HELP~SUB"});
  Ok({"mv", "s.dat~UI_HELP", "s.dat~UI_ICON~HELP"});
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~HELP~A"}), "x");
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON~HELP"}), "A\nSUB\n");
  ExpectConsistent("s.dat");

  const std::string before = Bytes("s.dat");
  ProgramResult below = Stow({"mv", "s.dat~UI_ICON~HELP", "s.dat~UI_ICON~HELP~SUB~X"});
  EXPECT_EQ(below.exitStatus, 1);
  EXPECT_EQ(below.standardError,
            "stowtool mv: s.dat~UI_ICON~HELP~SUB~X: is inside the directory being moved (error 22)\n");
  ProgramResult taken = Stow({"mv", "s.dat~UI_ICON~MOVED", "s.dat~UI_BITMAP~COPY"});
  EXPECT_EQ(taken.standardError, "stowtool mv: s.dat~UI_BITMAP~COPY: exists (-f replaces it, -n keeps it) (error 17)\n");
  // cp may copy into another storage file, which must exist.
  ProgramResult other = Stow({"cp", "s.dat~UI_ICON~MOVED", "other.dat~X"});
  EXPECT_EQ(other.exitStatus, 1);
  EXPECT_EQ(Bytes("s.dat"), before);
  ExpectConsistent("s.dat");
}

TEST_F(ShellTest, GetForceReplacesFilesAndNeverWritesThroughALink) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~top", {'n', 'e', 'w'});
  test_support::WriteFileText(dir_.File("victim"), "old");
  ASSERT_EQ(::symlink("victim", dir_.File("top").c_str()), 0);
  ProgramResult plain = Stow({"get", "s.dat~UI_HELP~top", "top"});
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_EQ(plain.standardError, "stowtool get: top: exists (-f replaces it, -n keeps it) (error 17)\n");

  Ok({"get", "--force", "s.dat~UI_HELP~top", "top"});
  struct stat info;
  ASSERT_EQ(::lstat(dir_.File("top").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));  // the link itself was replaced
  EXPECT_EQ(Bytes("top"), "new");
  EXPECT_EQ(Bytes("victim"), "old");
  Ok({"get", "-r", "--force", "s.dat~UI_HELP", "."});  // over files, into folders that exist
  EXPECT_EQ(Bytes("top"), "new");
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"s.dat", "top", "victim"}));  // no temporary left

  // put keeps an existing object: reported, or quietly with --no-clobber.
  const std::string before = Bytes("s.dat");
  ProgramResult refused = Stow({"put", "s.dat~UI_HELP~top", "victim"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardError, "stowtool put: s.dat~UI_HELP~top: exists (-f replaces it, -n keeps it) (error 17)\n");
  EXPECT_EQ(Ok({"put", "--no-clobber", "s.dat~UI_HELP~top", "victim"}), "");
  EXPECT_EQ(Bytes("s.dat"), before);
}

TEST_F(ShellTest, DuCountsBlocksBytesAndObjectsOncePerObject) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "s.dat~D"});
  PutBytes("s.dat~D~A", Pattern(5377, 1));   // 22 data blocks and the single-indirect block
  PutBytes("s.dat~D~B", Pattern(40000, 2));  // 157 data blocks, single, double and one second-level block
  // D holds ".", ".." (23 bytes) and two 11-byte entries: 45 bytes in one block.
  EXPECT_EQ(Ok({"du", "s.dat~D"}),
            "BLOCKS      BYTES  OBJECTS  PATH\n"
            "   184      45422        2  s.dat~D\n");
  const std::string json = Ok({"du", "--json", "s.dat~D"});
  EXPECT_EQ(json, "{\"file\":\"s.dat\",\"path\":\"~D\",\"directories\":[{\"path\":\"~D\",\"blocks\":184,"
                  "\"bytes\":45422,\"objects\":2}]}\n");
  // A second name in UI_ICON, which the walk meets first: B counts there only.
  Ok({"ln", "s.dat~D~B", "s.dat~UI_ICON~B2"});
  const std::string whole = Ok({"du", "s.dat"});
  EXPECT_NE(whole.find("   161      40035        1  s.dat~UI_ICON\n"), std::string::npos) << whole;
  EXPECT_NE(whole.find("    24       5422        1  s.dat~D\n"), std::string::npos) << whole;
}

TEST_F(ShellTest, VersionIsOneCommandAway) {
  const std::string version = Ok({"--version"});
  EXPECT_EQ(version.rfind("stowtool ", 0), 0u);
  EXPECT_NE(version.find("format 3.1"), std::string::npos);
}

}  // namespace

#else

TEST(StowtoolShellTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
