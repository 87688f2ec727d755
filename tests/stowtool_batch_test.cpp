// stowtool batch, run as a user runs it: one verb per line of a script on
// one storage, in one open and one save, all or nothing. The one save shows
// in the backup: with --backups 1 the file before the batch is STEM.BK1.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ProgramResult;

class BatchTest : public test_support::StowtoolFixture {
 protected:
  void Script(const std::string& text) { test_support::WriteFileBytes(dir_.File("script"), {text.begin(), text.end()}); }
  bool Exists(const std::string& name) {
    struct stat info;
    return ::lstat(dir_.File(name).c_str(), &info) == 0;
  }
};

TEST_F(BatchTest, RunsEveryLineInOneOpenAndOneSave) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~old", {'o'});
  test_support::WriteFileBytes(dir_.File("a.txt"), {'A'});
  test_support::WriteFileBytes(dir_.File("b c.txt"), {'B'});
  const std::string before = Bytes("s.dat");
  Script("# notes, made in one go\n"
         "\n"
         "mkdir ~notes\n"
         "put a.txt 'b c.txt' ~notes   # sources first, as for cp\n"
         "  mv ~notes~a.txt \"first one\"\n"
         "rm ~UI_HELP~old\n"
         "cat '~notes~first one' ~notes~b\\ c.txt\n"
         "ls ~notes\n");
  EXPECT_EQ(Ok({"batch", "--backups", "1", "s.dat", "script"}), "ABb c.txt\nfirst one\n");
  EXPECT_EQ(Ok({"ls", "s.dat~notes", "s.dat~UI_HELP"}), "s.dat~notes:\nb c.txt\nfirst one\n\ns.dat~UI_HELP:\n");
  // One save: the backup is the file as it was before the first line.
  EXPECT_TRUE(Bytes("s.BK1") == before);
  ExpectConsistent("s.dat");

  // A script of reading lines saves nothing, not even a backup.
  ASSERT_EQ(::unlink(dir_.File("s.BK1").c_str()), 0);
  const std::string after = Bytes("s.dat");
  Script("ls ~\nstat ~notes~b\\ c.txt\nget ~notes~b\\ c.txt copy.txt\n");
  Ok({"batch", "--backups", "1", "s.dat", "script"});
  EXPECT_EQ(Bytes("copy.txt"), "B");
  EXPECT_TRUE(Bytes("s.dat") == after);
  EXPECT_FALSE(Exists("s.BK1"));
}

// The script on standard input, names that need the address escapes, and a
// storage whose own host name holds '~'.
TEST_F(BatchTest, StandardInputEscapesAndAHostNameHoldingTilde) {
  Ok({"new", "we\\~ird.dat"});
  test_support::WriteFileBytes(dir_.File("in"), {'1'});
  Script("mkdir ~D\n");
  ASSERT_EQ(StowFrom("script", {"batch", "we\\~ird.dat", "-"}).exitStatus, 0);
  Script("put in '~D~st\\*r'\nput in '~D~starfish'\nrm '~D~st\\*r'\nls ~D\n");
  ProgramResult run = StowFrom("script", {"batch", "we\\~ird.dat", "-"});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "starfish\n");
  EXPECT_EQ(Ok({"ls", "we\\~ird.dat~D"}), "starfish\n");

  // Standard input holds the script: put cannot read its bytes from there.
  Script("put - ~D~x\n");
  ProgramResult dash = StowFrom("script", {"batch", "we\\~ird.dat", "-"});
  EXPECT_EQ(dash.exitStatus, 2);
  EXPECT_EQ(dash.standardError, "stowtool batch: line 1: put: standard input holds the script; give a HOSTFILE "
                                "(see 'stowtool put --help')\n");
}

// Every failing line stops the batch, names its line, and leaves the file
// byte for byte (no backup made either); lines are parsed before anything
// is opened, so a usage error anywhere runs none.
TEST_F(BatchTest, AFailingLineStopsTheBatchAndSavesNothing) {
  Ok({"new", "s.dat"});
  Ok({"new", "other.dat"});
  test_support::WriteFileBytes(dir_.File("h.txt"), {'h'});
  const std::string stopped2 = "stowtool batch: s.dat: stopped at line 2; nothing was saved (error 125)\n";
  struct Case {
    std::string script;
    std::string redirection;
    int status;
    std::string standardError;
  };
  const std::vector<Case> cases = {
      {"mkdir ~X\nrm ~nope\n", "", 1, "stowtool batch: line 2: rm: s.dat~nope: not found (error 2)\n" + stopped2},
      {"mkdir ~X\nmkdir ~X\n", "", 1, "stowtool batch: line 2: mkdir: s.dat~X: file exists (error 17)\n" + stopped2},
      {"mkdir ~X\nput h.txt other.dat~UI_HELP\n", "", 1,
       "stowtool batch: line 2: put: other.dat: not the batch's storage; a batch works inside s.dat only (write "
       "paths there as ~PATH) (error 22)\n" + stopped2},
      {"mkdir ~X\ninfo ~UI_ICON\n", "", 2,
       "stowtool batch: line 2: info: give a storage FILE, not a path inside it (see 'stowtool info --help')\n" +
           stopped2},
      {"mkdir ~X\nls ~\n", "> /dev/full", 4,
       "stowtool batch: line 2: ls: standard output: no space left on device (error 28)\n" + stopped2},
      // Found before the storage is opened: no line runs.
      {"mkdir ~X\nfrobnicate ~X\n", "", 2,
       "stowtool batch: line 2: unknown verb 'frobnicate' (see 'stowtool batch --help')\n"},
      {"mkdir ~X\n\nls \"~X\n", "", 2, "stowtool batch: line 3: a \" is not closed (see 'stowtool batch --help')\n"},
      {"mkdir ~X\nls ~X\\", "", 2,
       "stowtool batch: line 2: the line ends with a backslash (a line does not continue on the next) (see "
       "'stowtool batch --help')\n"},
      {"mkdir ~X\nput --backups 1 h.txt ~X\n", "", 2,
       "stowtool batch: line 2: put: --backups and --wait belong to the batch itself (stowtool batch --backups N "
       "--wait SECONDS FILE SCRIPT) (see 'stowtool put --help')\n"},
      {"mkdir ~X\nls --nope ~X\n", "", 2, "stowtool batch: line 2: ls: unknown option --nope (see 'stowtool ls --help')\n"},
      {"new ~X\n", "", 2,
       "stowtool batch: line 1: new cannot run inside a batch: it makes a storage file; run it before the batch "
       "(see 'stowtool batch --help')\n"},
      {"check ~\n", "", 2,
       "stowtool batch: line 1: check cannot run inside a batch: it reads the saved file; run it on its own after "
       "the batch (see 'stowtool batch --help')\n"},
      {"batch ~ script\n", "", 2,
       "stowtool batch: line 1: batch cannot run inside a batch: a batch cannot run another batch (see 'stowtool "
       "batch --help')\n"},
  };
  const std::string before = Bytes("s.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    ProgramResult result = StowRedirected(c.redirection, {"batch", "--backups", "1", "s.dat", "script"});
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_TRUE(Bytes("s.dat") == before);
    EXPECT_FALSE(Exists("s.BK1"));
  }
  // The batch's own operands.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"batch", "s.dat~UI_ICON", "script"}, {"batch", "s.dat"}, {"batch", "s.dat", ""}}) {
    SCOPED_TRACE(Join(arguments));
    EXPECT_EQ(Stow(arguments).exitStatus, 2);
  }
  ProgramResult missing = Stow({"batch", "s.dat", "nope.txt"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.standardError, "stowtool batch: nope.txt: not found (error 2)\n");
  EXPECT_TRUE(Bytes("s.dat") == before);
}

}  // namespace

#else

TEST(StowtoolBatchTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
