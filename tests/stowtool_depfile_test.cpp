// batch --depfile and import --depfile: a storage made anew as a build's
// output, renamed into place only after a whole run, and a make-style
// dependency file naming every host file the run read.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;

// Adds two helpers to the stowtool fixture: one gives the temporary folder's resolved path and one
// gives a file's status, so tests can check depfile contents, file modes and inodes.
class DepfileTest : public test_support::StowtoolFixture {
 protected:
  // The depfile names every file by its absolute resolved path, so the expected text is built from
  // what realpath gives for the temporary folder.
  std::string Real() {
    char resolved[PATH_MAX];
    EXPECT_NE(::realpath(dir_.path().c_str(), resolved), nullptr);
    return resolved;
  }
  // If stat fails, the test fails with the file's name, and the zero-initialised info comes back.
  struct stat Stat(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::stat(dir_.File(name).c_str(), &info), 0) << name;
    return info;
  }
};

TEST_F(DepfileTest, BatchMakesTheOutputAnewAndNamesItsInputs) {
  ASSERT_EQ(::mkdir(dir_.File("in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("in/sub").c_str(), 0755), 0);
  test_support::WriteFileText(dir_.File("in/b"), "b");
  test_support::WriteFileText(dir_.File("in/a"), "a");
  test_support::WriteFileText(dir_.File("in/sub/x $y#z"), "x");
  test_support::WriteFileText(dir_.File("help me.txt"), "help");
  // The script reads a folder recursively, plus a host name holding a space, so the depfile must
  // list the folder's entries and escape that name.
  test_support::WriteFileText(dir_.File("make.stow"), "put -r in ~data\nput 'help me.txt' ~UI_HELP~HELP\n");
  // Whatever the output held before is not kept.
  Ok({"new", "out.dat"});
  // Gives the old output an entry. Its absence later shows that the batch built the storage from a
  // fresh one.
  PutBytes("out.dat~OLD", {'o'});

  ProgramResult result = StowRedirected("", {"batch", "--depfile", "out.d", "out.dat", "make.stow"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const std::string here = Real();
  // The storage is the make target, and each input follows on its own continued line: first the
  // script, then the folder and its entries in sorted order (a before b, although b was written
  // first), then the second put's file. In make's escaping, a space and '#' take a backslash and
  // '$' is doubled.
  EXPECT_EQ(Bytes("out.d"), here + "/out.dat: \\\n  " + here + "/make.stow \\\n  " + here + "/in \\\n  " + here +
                                "/in/a \\\n  " + here + "/in/b \\\n  " + here + "/in/sub \\\n  " + here +
                                "/in/sub/x\\ $$y\\#z \\\n  " + here + "/help\\ me.txt\n");
  // The root has links=7: two plus five subdirectories (the four of a fresh storage plus data).
  // Its size is 96 for the fresh root plus 10 + 4 for "data" = 110, so OLD (which would add 13) is
  // gone.
  EXPECT_EQ(Ok({"dump", "--no-times", "out.dat~"}).substr(0, 33), "~ directory size=110 id=0 links=7");
  EXPECT_EQ(Ok({"cat", "out.dat~data~sub~x $y#z", "out.dat~UI_HELP~HELP"}), "xhelp");
  EXPECT_NE(Stow({"stat", "out.dat~OLD"}).exitStatus, 0);
  ExpectConsistent("out.dat");
  // A new file's mode: 0666 less the umask, not mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Stat("out.dat").st_mode & 0777, 0666 & ~mask);
  // Only the inputs, the depfile and the output are left, so no temporary file stays behind after
  // the rename.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"help me.txt", "in", "make.stow", "out.d", "out.dat"}));
}

TEST_F(DepfileTest, FailedRunLeavesThePreviousOutputAndNoTemporaryFile) {
  test_support::WriteFileText(dir_.File("good.stow"), "mkdir ~D\n");
  test_support::WriteFileText(dir_.File("bad.stow"), "mkdir ~E\nrm ~NOPE\n");
  ASSERT_EQ(Stow({"batch", "--depfile", "out.d", "out.dat", "good.stow"}).exitStatus, 0);
  const std::string before = Bytes("out.dat");
  const std::string deps = Bytes("out.d");
  // The inode is kept so the failed run can be shown not to have renamed a new file over the
  // output.
  const struct stat old = Stat("out.dat");

  ProgramResult failed = Stow({"batch", "--depfile", "out.d", "out.dat", "bad.stow"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_NE(failed.standardError.find("stopped at line 2; nothing was saved"), std::string::npos);
  EXPECT_EQ(Bytes("out.dat"), before);
  EXPECT_EQ(Bytes("out.d"), deps);
  // Same inode: the output was neither replaced nor rewritten in place.
  EXPECT_EQ(Stat("out.dat").st_ino, old.st_ino);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"bad.stow", "good.stow", "out.d", "out.dat"}));

  // A script that does not parse, and --backups with --depfile, are usage errors.
  test_support::WriteFileText(dir_.File("worse.stow"), "frobnicate\n");
  // A script that does not parse fails with status 2 before anything is made, as does a depfile
  // combined with backups.
  EXPECT_EQ(Stow({"batch", "--depfile", "out.d", "out.dat", "worse.stow"}).exitStatus, 2);
  EXPECT_EQ(Stow({"batch", "--depfile", "out.d", "--backups", "1", "out.dat", "good.stow"}).exitStatus, 2);
  EXPECT_EQ(Bytes("out.dat"), before);
  // The only new name is the script written for this case, so the usage errors left no temporary
  // file.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"bad.stow", "good.stow", "out.d", "out.dat", "worse.stow"}));
}

TEST_F(DepfileTest, ImportNamesThePictures) {
  test_support::WriteIcon(dir_.File("face.ico"), test_support::KnownIcon());
  test_support::WriteIcon(dir_.File("other.ico"), test_support::KnownIcon());
  ProgramResult result = Stow({"import", "--depfile", "icons.d", "icons.dat", "face.ico", "other.ico"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const std::string here = Real();
  // The pictures are listed in the order given on the command line.
  EXPECT_EQ(Bytes("icons.d"), here + "/icons.dat: \\\n  " + here + "/face.ico \\\n  " + here + "/other.ico\n");
  EXPECT_EQ(Ok({"ls", "icons.dat~UI_ICON"}), "FACE\nOTHER\n");
  const std::string before = Bytes("icons.dat");
  // One picture that cannot be stored: the output is not replaced.
  test_support::WriteFileText(dir_.File("junk.ico"), "junk");
  // junk.ico is not a picture, so the whole import fails with status 1 even though face.ico could
  // be stored.
  ProgramResult partial = Stow({"import", "--depfile", "icons.d", "icons.dat", "face.ico", "junk.ico"});
  EXPECT_EQ(partial.exitStatus, 1);
  EXPECT_EQ(Bytes("icons.dat"), before);
  // The listing is unchanged apart from junk.ico, so no temporary output is left.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"face.ico", "icons.d", "icons.dat", "junk.ico", "other.ico"}));
}

}  // namespace

#endif
