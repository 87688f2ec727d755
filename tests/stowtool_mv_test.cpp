// stowtool mv into another storage file, as mv between file systems: each
// object copied into B with its bytes, object ID and modified time, B saved,
// then the names removed from A and A saved. A failure before B's save
// changes neither file; one after it leaves the objects in both, never in
// neither. Real processes; a reader in this process holds A so that A's save
// cannot finish.
//
// cp -r, which copies trees inside a storage and between two the same way:
// every entry keeps its object ID, extra words and times, names of one
// object stay names of one object, and a failure leaves the target file as
// it was.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_changes.hpp"
#include "tests/support/storage_tree.hpp"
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
       "stowtool mv: a.dat~UI_HELP~sub: is a directory; only objects move between storage files (cp -r copies "
       "trees) (error 21)\n"},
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

class CpTreeTest : public test_support::StowtoolFixture {
 protected:
  // a.dat: T~x "x", T~D~y "yy", T~yy another name of T~D~y, the empty
  // directory T~D~E; b.dat empty but for the standard directories.
  void Trees() {
    Ok({"new", "a.dat"});
    Ok({"new", "b.dat"});
    Ok({"mkdir", "-p", "a.dat~T~D~E"});
    PutBytes("a.dat~T~x", {'x'});
    PutBytes("a.dat~T~D~y", {'y', 'y'});
    Ok({"ln", "a.dat~T~D~y", "a.dat~T~yy"});
  }
};

// The ways a tree is copied, and the ways a copy is refused; a refused copy
// leaves both files byte for byte.
TEST_F(CpTreeTest, CopiesTreesAndRefusesWhatCpRRefuses) {
  Trees();
  const std::string a = Bytes("a.dat");
  const std::string b = Bytes("b.dat");
  struct Case {
    std::vector<std::vector<std::string>> before;  // run first, from the two files above
    std::vector<std::string> arguments;
    int status;
    std::string standardOutput;
    std::string standardError;
    std::vector<std::string> list;  // ls -R of this afterwards (with status 0)
    std::string listed;
  };
  // ls -R of a copy of T at `at`.
  auto copyOfT = [](const std::string& at) {
    return at + ":\nD\nx\nyy\n\n" + at + "~D:\nE\ny\n\n" + at + "~D~E:\n";
  };
  const std::string inTheWay = "exists (-f replaces it, -n keeps it) (error 17)\n";
  const std::vector<Case> cases = {
      // FILE~DIR~NEW with NEW missing: the copy is NEW; one line per entry made.
      {{},
       {"cp", "-rv", "a.dat~T", "a.dat~UI_HELP~C"},
       0,
       "a.dat~T -> a.dat~UI_HELP~C\na.dat~T~D -> a.dat~UI_HELP~C~D\na.dat~T~D~E -> a.dat~UI_HELP~C~D~E\n"
       "a.dat~T~D~y -> a.dat~UI_HELP~C~D~y\na.dat~T~x -> a.dat~UI_HELP~C~x\na.dat~T~yy -> a.dat~UI_HELP~C~yy\n",
       "",
       {"ls", "-R", "a.dat~UI_HELP~C"},
       copyOfT("a.dat~UI_HELP~C")},
      // The same as a line of a batch.
      {{},
       {"batch", "a.dat", "script"},
       0,
       "a.dat~T -> a.dat~UI_HELP~C\na.dat~T~D -> a.dat~UI_HELP~C~D\na.dat~T~D~E -> a.dat~UI_HELP~C~D~E\n"
       "a.dat~T~D~y -> a.dat~UI_HELP~C~D~y\na.dat~T~x -> a.dat~UI_HELP~C~x\na.dat~T~yy -> a.dat~UI_HELP~C~yy\n",
       "",
       {"ls", "-R", "a.dat~UI_HELP~C"},
       copyOfT("a.dat~UI_HELP~C")},
      // An existing directory (here another file's root) takes it under its name.
      {{}, {"cp", "-R", "a.dat~T", "b.dat"}, 0, "", "", {"ls", "-R", "b.dat~T"}, copyOfT("b.dat~T")},
      {{}, {"cp", "--recursive", "a.dat~T", "b.dat~UI_HELP"}, 0, "", "", {"ls", "-R", "b.dat~UI_HELP~T"},
       copyOfT("b.dat~UI_HELP~T")},
      // A pattern: directories and objects alike, each under its name.
      {{},
       {"cp", "-r", "a.dat~T~?", "b.dat~UI_HELP"},
       0,
       "",
       "",
       {"ls", "-R", "b.dat~UI_HELP"},
       "b.dat~UI_HELP:\nD\nx\n\nb.dat~UI_HELP~D:\nE\ny\n\nb.dat~UI_HELP~D~E:\n"},
      // Merging into a directory that exists: an object in the way is kept
      // and reported, and nothing is saved ...
      {{{"mkdir", "-p", "b.dat~T~D"}, {"put", "one", "b.dat~T~x"}},
       {"cp", "-r", "a.dat~T", "b.dat"},
       1,
       "",
       "stowtool cp: b.dat~T~x: " + inTheWay,
       {},
       ""},
      // ... -n keeps it quietly and copies the rest ...
      {{{"mkdir", "-p", "b.dat~T~D"}, {"put", "one", "b.dat~T~x"}},
       {"cp", "-rnv", "a.dat~T", "b.dat"},
       0,
       "a.dat~T~D~E -> b.dat~T~D~E\na.dat~T~D~y -> b.dat~T~D~y\na.dat~T~yy -> b.dat~T~yy\n",
       "",
       {"cat", "b.dat~T~x", "b.dat~T~yy"},
       "1yy"},
      // ... and -f replaces it.
      {{{"mkdir", "-p", "b.dat~T~D"}, {"put", "one", "b.dat~T~x"}},
       {"cp", "-rf", "a.dat~T", "b.dat"},
       0,
       "",
       "",
       {"cat", "b.dat~T~x", "b.dat~T~D~y"},
       "xyy"},
      // An object where a directory would go, and the reverse, even with -f.
      {{{"mkdir", "b.dat~T"}, {"put", "one", "b.dat~T~D"}},
       {"cp", "-rf", "a.dat~T", "b.dat"},
       1,
       "",
       "stowtool cp: b.dat~T~D: is an object; a directory cannot replace it (error 20)\n",
       {},
       ""},
      {{{"mkdir", "-p", "b.dat~T~x"}},
       {"cp", "-rf", "a.dat~T", "b.dat"},
       1,
       "",
       "stowtool cp: b.dat~T~x: is a directory; an object cannot replace it (error 21)\n",
       {},
       ""},
      {{{"put", "one", "b.dat~UI_HELP~T"}},
       {"cp", "-rf", "a.dat~T", "b.dat~UI_HELP~T"},
       1,
       "",
       "stowtool cp: b.dat~UI_HELP~T: is an object; a directory cannot replace it (error 20)\n",
       {},
       ""},
      // Never into itself or below itself, however the target is written.
      {{},
       {"cp", "-r", "a.dat~T", "a.dat~T~D"},
       1,
       "",
       "stowtool cp: a.dat~T~D~T: is inside the directory being copied (error 22)\n",
       {},
       ""},
      {{},
       {"cp", "-r", "a.dat~T", "a.dat~T~D~E~NEW"},
       1,
       "",
       "stowtool cp: a.dat~T~D~E~NEW: is inside the directory being copied (error 22)\n",
       {},
       ""},
      {{},
       {"cp", "-r", "a.dat~T", "a.dat~T~D~.."},
       1,
       "",
       "stowtool cp: a.dat~T~D~..~T: is inside the directory being copied (error 22)\n",
       {},
       ""},
      {{},
       {"cp", "-r", "a.dat~T~D", "a.dat~T"},
       1,
       "",
       "stowtool cp: a.dat~T~D: is the entry being copied (error 22)\n",
       {},
       ""},
      // Without -r a directory is refused, as before.
      {{},
       {"cp", "a.dat~T", "b.dat"},
       1,
       "",
       "stowtool cp: a.dat~T: is a directory (cp -r copies it with everything below) (error 21)\n",
       {},
       ""},
  };
  test_support::WriteFileBytes(dir_.File("one"), {'1'});
  const std::string script = "cp -rv ~T ~UI_HELP~C\n";
  test_support::WriteFileBytes(dir_.File("script"), std::vector<uint8_t>(script.begin(), script.end()));
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    test_support::WriteFileBytes(dir_.File("a.dat"), std::vector<uint8_t>(a.begin(), a.end()));
    test_support::WriteFileBytes(dir_.File("b.dat"), std::vector<uint8_t>(b.begin(), b.end()));
    for (const std::vector<std::string>& step : c.before) Ok(step);
    const std::string aBefore = Bytes("a.dat");
    const std::string bBefore = Bytes("b.dat");
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
    if (c.status != 0) {
      EXPECT_TRUE(Bytes("a.dat") == aBefore);
      EXPECT_TRUE(Bytes("b.dat") == bBefore);
    } else {
      EXPECT_EQ(Ok(c.list), c.listed);
      EXPECT_TRUE(Bytes("a.dat") == a || c.arguments.back().rfind("a.dat", 0) == 0 ||
                  c.arguments[0] == "batch");  // the source is only read
    }
    ExpectConsistent("a.dat");
    ExpectConsistent("b.dat");
  }
}

// The entries below `prefix` ("." and ".." left out), their paths and link
// groups written from the prefix.
test_support::StorageTree Below(const test_support::StorageTree& tree, const std::string& prefix) {
  test_support::StorageTree below;
  below.error = tree.error;
  auto inside = [&](const std::string& path) { return path == prefix || path.rfind(prefix + "~", 0) == 0; };
  for (const test_support::TreeItem& item : tree.items) {
    const std::string leaf = item.path.substr(item.path.rfind('~') + 1);
    if (!inside(item.path) || leaf == "." || leaf == "..") continue;
    test_support::TreeItem copy = item;
    copy.path = item.path.substr(prefix.size());
    copy.sameAs = inside(item.sameAs) ? item.sameAs.substr(prefix.size()) : "outside " + item.sameAs;
    below.items.push_back(std::move(copy));
  }
  return below;
}

// What a copy of the tree below `prefix` holds: each link group's first
// name inside the tree heads it, holds the bytes, and counts only the names
// inside the tree.
test_support::StorageTree CopyOf(const test_support::StorageTree& tree, const std::string& prefix) {
  test_support::StorageTree expected = Below(tree, prefix);
  std::map<std::string, std::string> head;
  std::map<std::string, uint16_t> names;
  for (const test_support::TreeItem& item : expected.items) {
    head.try_emplace(item.sameAs, item.path);
    ++names[item.sameAs];
  }
  for (test_support::TreeItem& item : expected.items) {
    const std::string group = item.sameAs;
    if (!item.directory) item.links = names[group];
    if (group.rfind("outside ", 0) == 0 && head[group] == item.path) {
      for (const test_support::TreeItem& first : tree.items)
        if (first.path == group.substr(8)) item.bytes = first.bytes;
    }
    item.sameAs = head[group];
  }
  return expected;
}

// Every field an entry and its inode have is copied: bytes, object IDs and
// extra words (of directories too), created and modified times; names of
// one object in the tree name one new object, and a name outside the tree
// does not come along.
TEST_F(CpTreeTest, EveryEntryKeepsItsFieldsAndLinksStayLinks) {
  Ok({"new", "a.dat"});
  Ok({"new", "b.dat"});
  {
    // Times far from today's, a different one for each change.
    struct Clock {
      ~Clock() { UI_STORAGE::fixedTime = -1; }
      void Next() { UI_STORAGE::fixedTime = time += 1000; }
      int64_t time = 981173106;
    } clock;
    UI_STORAGE storage(dir_.File("a.dat").c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    for (const char* directory : {"~S", "~S~T", "~S~T~D", "~S~T~D~E"}) {
      clock.Next();
      ASSERT_EQ(storage.MakeDirectory(directory), 0) << directory;
    }
    struct Object {
      const char* path;
      uint16_t id;
      std::vector<uint8_t> bytes;
    };
    for (const Object& object : {Object{"~S~T~x", 7, test_support::Pattern(300, 1)},
                                 Object{"~S~T~D~y", 9, test_support::Pattern(70000, 2)},
                                 Object{"~S~T~D~E~z", 65535, {}}}) {
      clock.Next();
      UI_STORAGE_ITEM item(&storage, object.path, object.id, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0) << object.path;
      for (size_t at = 0; at < object.bytes.size(); at += 30000) {
        const auto part = static_cast<uint16_t>(std::min<size_t>(30000, object.bytes.size() - at));
        ASSERT_EQ(item.WriteBytes(object.bytes.data() + at, part), part);
      }
      ASSERT_EQ(item.SetModifiedTime(static_cast<uint32_t>(clock.time + 500)), 0);
      ASSERT_EQ(item.Close(), 0);
    }
    clock.Next();
    ASSERT_EQ(storage.AddObjectLink("~S~T~D~y", "~S~T~yy"), 0);
    ASSERT_EQ(storage.AddObjectLink("~S~T~x", "~UI_HELP~outside"), 0);
    ASSERT_EQ(test_support::SetExtraWords(storage, "~S~T", "x", 0x1111, 0x2222), 0);
    ASSERT_EQ(test_support::SetExtraWords(storage, "~S~T", "yy", 0x3333, 0x4444, 12), 0);
    ASSERT_EQ(test_support::SetExtraWords(storage, "~S~T", "D", 0x5555, 0x6666, 0x77), 0);
    ASSERT_EQ(test_support::SetExtraWords(storage, "~S", "T", 1, 2, 0x99), 0);
    ASSERT_EQ(storage.ChangeCurrentDirectory("~"), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }

  Ok({"cp", "-r", "a.dat~S~T", "a.dat~UI_ICON~C"});
  Ok({"cp", "-r", "a.dat~S~T", "b.dat"});
  const test_support::StorageTree source = test_support::ReadTree(dir_.File("a.dat"));
  const test_support::StorageTree expected = CopyOf(source, "~S~T");
  // Breadth first: T, D, x, yy, D~E, D~y, D~E~z.
  ASSERT_EQ(expected.items.size(), 7u);
  EXPECT_EQ(expected.items[0].objectId, 0x99);
  EXPECT_EQ(expected.items[2].path, "~x");
  EXPECT_EQ(expected.items[2].links, 1);  // its other name lies outside T
  EXPECT_EQ(expected.items[5].sameAs, "~yy");
  EXPECT_EQ(test_support::TreeDifference(expected, Below(source, "~UI_ICON~C")), "");
  EXPECT_EQ(test_support::TreeDifference(expected, Below(test_support::ReadTree(dir_.File("b.dat")), "~T")), "");
  ExpectConsistent("a.dat");
  ExpectConsistent("b.dat");

  // A failed copy leaves the target file byte for byte.
  const std::string b = Bytes("b.dat");
  ProgramResult again = Stow({"cp", "-r", "a.dat~S~T", "b.dat"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.standardError, "stowtool cp: b.dat~T~D~E~z: exists (-f replaces it, -n keeps it) (error 17)\n");
  EXPECT_TRUE(Bytes("b.dat") == b);
}

}  // namespace

#else

TEST(StowtoolMvTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
