// stowtool mv into another storage file, as mv between file systems: each
// object copied into B with its bytes, object ID and modified time, B saved,
// then the names removed from A and A saved. A failure before B's save
// changes neither file; one after it leaves the objects in both, never in
// neither. Real processes; a reader in this process holds A so that A's save
// cannot finish.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ProgramResult;

class MvBetweenTest : public test_support::StowtoolFixture {
 protected:
  // a.dat with UI_HELP~one (ID 7, an old time), UI_HELP~two, UI_HELP~sub/;
  // b.dat empty but for the standard directories.
  void TwoStorages() {
    Ok({"new", "a.dat"});
    Ok({"new", "b.dat"});
    test_support::WriteFileBytes(dir_.File("one"), {'1'});
    test_support::WriteFileBytes(dir_.File("two"), {'2', '2'});
    struct timespec old[2] = {{981173106, 0}, {981173106, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File("one").c_str(), old, 0), 0);
    Ok({"put", "-p", "--id", "7", "one", "a.dat~UI_HELP"});
    Ok({"put", "two", "a.dat~UI_HELP"});
    Ok({"mkdir", "a.dat~UI_HELP~sub"});
  }
  std::string Stat(const std::string& address) {
    std::string json = Ok({"stat", "--json", address});
    // Everything but the path, the inode and the created time, which a move may change.
    auto field = [&](const std::string& key) {
      const size_t at = json.find("\"" + key + "\":");
      return at == std::string::npos ? std::string() : json.substr(at, json.find_first_of(",}", at) - at);
    };
    return field("size") + field("objectId") + field("modified");
  }
};

TEST_F(MvBetweenTest, ObjectsMoveWithTheirBytesIdAndTime) {
  TwoStorages();
  const std::string one = Stat("a.dat~UI_HELP~one");
  const std::string two = Stat("a.dat~UI_HELP~two");
  ASSERT_EQ(one, "\"size\":1\"objectId\":7\"modified\":\"2001-02-03T04:05:06Z\"");
  Ok({"mv", "a.dat~UI_HELP~t*", "a.dat~UI_HELP~one", "b.dat~UI_ICON"});
  EXPECT_EQ(Ok({"ls", "a.dat~UI_HELP", "b.dat~UI_ICON"}), "a.dat~UI_HELP:\nsub\n\nb.dat~UI_ICON:\ntwo\none\n");
  EXPECT_EQ(Stat("b.dat~UI_ICON~one"), one);
  EXPECT_EQ(Stat("b.dat~UI_ICON~two"), two);
  EXPECT_EQ(Ok({"cat", "b.dat~UI_ICON~one", "b.dat~UI_ICON~two"}), "122");
  // A new name, and the root of B written B~.
  Ok({"mv", "b.dat~UI_ICON~one", "a.dat~UI_HELP~back"});
  Ok({"mv", "a.dat~UI_HELP~back", "b.dat~"});
  EXPECT_EQ(Stat("b.dat~back"), one);
  ExpectConsistent("a.dat");
  ExpectConsistent("b.dat");
}

// Each of these fails before B's save: both files stay byte for byte.
TEST_F(MvBetweenTest, AFailureBeforeTheFirstSaveChangesNeitherFile) {
  TwoStorages();
  Ok({"put", "two", "b.dat~UI_ICON"});
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standardError;
  };
  const std::vector<Case> cases = {
      {{"mv", "a.dat~UI_HELP~one", "a.dat~UI_HELP~two", "b.dat~UI_ICON"}, 1,
       "stowtool mv: b.dat~UI_ICON~two: exists (-f replaces it, -n keeps it) (error 17)\n"},
      {{"mv", "a.dat~UI_HELP~one", "a.dat~UI_HELP~sub", "b.dat~UI_ICON"}, 1,
       "stowtool mv: a.dat~UI_HELP~sub: is a directory; only objects move between storage files (put -r and get -r "
       "copy trees) (error 21)\n"},
      {{"mv", "a.dat~UI_HELP~one", "a.dat~UI_HELP~nope", "b.dat~UI_ICON"}, 1,
       "stowtool mv: a.dat~UI_HELP~nope: not found (error 2)\n"},
      {{"mv", "a.dat~UI_HELP~one", "a.dat~UI_HELP~one", "b.dat~UI_ICON"}, 1,
       "stowtool mv: a.dat~UI_HELP~one: is named twice (error 22)\n"},
      {{"mv", "a.dat~UI_HELP~one", "a.dat~UI_HELP~two", "b.dat~UI_ICON~two"}, 1,
       "stowtool mv: b.dat~UI_ICON~two: not a directory (several objects go into a directory) (error 20)\n"},
      {{"mv", "a.dat~UI_HELP~one", "b.dat~NOPE~x"}, 1, "stowtool mv: b.dat~NOPE: not found (error 2)\n"},
      {{"mv", "a.dat~UI_HELP~one", "c.dat~UI_ICON"}, 2,
       "stowtool mv: 'c.dat~UI_ICON' names no existing storage file; mv moves inside a storage or into another "
       "existing one (see 'stowtool mv --help')\n"},
      {{"mv", "a.dat~UI_HELP~one", "b.dat~UI_HELP~two", "b.dat~UI_ICON"}, 2,
       "stowtool mv: every source must lie in one storage file (see 'stowtool mv --help')\n"},
  };
  const std::string a = Bytes("a.dat");
  const std::string b = Bytes("b.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_TRUE(Bytes("a.dat") == a);
    EXPECT_TRUE(Bytes("b.dat") == b);
  }
}

// A reader holding one of the two files stops the move at that file's save
// (no waiting with --wait 0). Held B: B's save fails, so nothing leaves A and
// both files stay byte for byte. Held A: B has been saved with the copies, A
// is byte for byte as it was, and the one message says where the objects are.
TEST_F(MvBetweenTest, AReaderHoldingEitherFileLosesNoObject) {
  struct Case {
    std::string held;
    std::string standardError;
    std::string catBoth;  // a.dat~UI_HELP~one and b.dat~UI_ICON~one, which must stay readable
    bool bChanged;
  };
  const std::vector<Case> cases = {
      {"b.dat", "stowtool mv: b.dat: " + StorageErrorText(STORAGE_ERROR_LOCKED) + " (error 1009)\n", "1", false},
      {"a.dat",
       "stowtool mv: a.dat: could not be saved: " + StorageErrorText(STORAGE_ERROR_LOCKED) +
           "; the objects were saved into b.dat and are still in a.dat (nothing is lost: remove them there) "
           "(error 1009)\n",
       "11", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    TwoStorages();
    const std::string a = Bytes("a.dat");
    const std::string b = Bytes("b.dat");
    ProgramResult result;
    {
      UI_STORAGE reader(dir_.File(c.held).c_str(), 0);
      ASSERT_EQ(reader.error, 0);
      result = Stow({"mv", "--wait", "0", "a.dat~UI_HELP~one", "b.dat~UI_ICON"});
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_TRUE(Bytes("a.dat") == a);
    EXPECT_EQ(Bytes("b.dat") != b, c.bChanged);
    const std::vector<std::string> cat = c.bChanged ? std::vector<std::string>{"cat", "a.dat~UI_HELP~one", "b.dat~UI_ICON~one"}
                                                    : std::vector<std::string>{"cat", "a.dat~UI_HELP~one"};
    EXPECT_EQ(Ok(cat), c.catBoth);
    ExpectConsistent("a.dat");
    ExpectConsistent("b.dat");
    ::unlink(dir_.File("a.dat").c_str());
    ::unlink(dir_.File("b.dat").c_str());
  }
}

}  // namespace

#else

TEST(StowtoolMvTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
