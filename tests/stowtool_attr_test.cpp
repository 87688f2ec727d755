// stowtool attr: entries' object IDs and extra words shown, and set in place
// on entries that exist, run as a user runs it.
//
// The storage: `new` (root inode 0, its four directories inodes 1 to 4),
// then UI_ICON~A (inode 5, ID 7, "abc"), UI_ICON~B (6) and UI_ICON~C (7), all
// stamped at SOURCE_DATE_EPOCH, so that a save changes no time.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;

// A's entry as the format lays it out: inode 5, object ID 7, extra words 0,
// the name "A".
const std::string kEntryA("\x05\x00\x07\x00\x00\x00\x00\x00\x01\x00\x41", 11);

class AttrTest : public test_support::StowtoolFixture {
 protected:
  void SetUp() override {
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    Ok({"new", "s.dat"});
    PutBytes("s.dat~UI_ICON~A", {'a', 'b', 'c'}, {"--id", "7"});
    PutBytes("s.dat~UI_ICON~B", {'b'});
    PutBytes("s.dat~UI_ICON~C", {'c'});
  }
  void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }
  std::string Show(const std::string& address) { return Ok({"attr", address}); }
};

TEST_F(AttrTest, SetsTheChosenWordsOfEachEntryAndNothingElse) {
  const std::string before = Bytes("s.dat");
  const size_t at = before.find(kEntryA);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(before.find(kEntryA, at + 1), std::string::npos);
  const std::string statA = Ok({"stat", "s.dat~UI_ICON~A"});

  // Extra word 1 of A: in the whole file only its two bytes change, and
  // the header's open count (offset 0x52) that every open for change raises.
  EXPECT_EQ(Ok({"attr", "-v", "--extra1", "0x1234", "s.dat~UI_ICON~A"}),
            "id=7 extra1=4660 extra2=0 s.dat~UI_ICON~A\n");
  std::string expected = before;
  expected.replace(at, kEntryA.size(),
                   std::string("\x05\x00\x07\x00\x34\x12\x00\x00\x01\x00\x41", 11));
  ASSERT_LT(static_cast<uint8_t>(expected[0x52]), 0xFF);
  expected[0x52] = static_cast<char>(expected[0x52] + 1);
  EXPECT_EQ(Bytes("s.dat"), expected);

  struct Step {
    std::vector<std::string> arguments;
    std::string verbose;  // what -v printed
    std::string shown;    // attr 's.dat~UI_ICON~*' afterwards
  };
  const std::vector<Step> steps = {
      {{"--extra2", "65535", "s.dat~UI_ICON~A"},
       "",
       "id=7 extra1=4660 extra2=65535 s.dat~UI_ICON~A\nid=0 extra1=0 extra2=0 s.dat~UI_ICON~B\n"
       "id=0 extra1=0 extra2=0 s.dat~UI_ICON~C\n"},
      // A pattern, and an entry named twice: each entry changed once.
      {{"-v", "--id", "0XbEeF", "s.dat~UI_ICON~?", "s.dat~UI_ICON~B"},
       "id=48879 extra1=4660 extra2=65535 s.dat~UI_ICON~A\nid=48879 extra1=0 extra2=0 "
       "s.dat~UI_ICON~B\n"
       "id=48879 extra1=0 extra2=0 s.dat~UI_ICON~C\n",
       "id=48879 extra1=4660 extra2=65535 s.dat~UI_ICON~A\nid=48879 extra1=0 extra2=0 "
       "s.dat~UI_ICON~B\n"
       "id=48879 extra1=0 extra2=0 s.dat~UI_ICON~C\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(Join(step.arguments));
    std::vector<std::string> arguments = {"attr"};
    arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
    EXPECT_EQ(Ok(arguments), step.verbose);
    EXPECT_EQ(Show("s.dat~UI_ICON~*"), step.shown);
  }
  // Several options at once, decimal with leading zeros and hexadecimal.
  Ok({"attr", "--id", "0", "--extra1", "00012", "--extra2", "0x0", "s.dat~UI_ICON~C"});
  EXPECT_EQ(Show("s.dat~UI_ICON~C"), "id=0 extra1=12 extra2=0 s.dat~UI_ICON~C\n");
  // A directory's extra words, and its ID set to the 0 it has.
  EXPECT_EQ(Ok({"attr", "-v", "--id", "0", "--extra1", "5", "s.dat~UI_HELP"}),
            "id=0 extra1=5 extra2=0 s.dat~UI_HELP\n");

  // The object: its bytes, inode, size, links and times as they were; the
  // new ID is what ls, stat and find see.
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~A"}), "abc");
  const std::string statAfter = Ok({"stat", "s.dat~UI_ICON~A"});
  EXPECT_EQ(statAfter.substr(0, statAfter.find("object ID")),
            statA.substr(0, statA.find("object ID")));
  EXPECT_EQ(statAfter.substr(statAfter.find("inode:"),
                             statAfter.find("extra words") - statAfter.find("inode:")),
            statA.substr(statA.find("inode:"), statA.find("extra words") - statA.find("inode:")));
  EXPECT_NE(statAfter.find("object ID:   48879\n"), std::string::npos) << statAfter;
  EXPECT_NE(statAfter.find("extra words: 4660 65535\n"), std::string::npos) << statAfter;
  EXPECT_EQ(Ok({"find", "--id", "48879", "s.dat~UI_ICON"}), "s.dat~UI_ICON~A\ns.dat~UI_ICON~B\n");
  ExpectConsistent("s.dat");
}

TEST_F(AttrTest, RefusalsLeaveTheFileByteForByte) {
  Ok({"new", "other.dat"});
  const std::string before = Bytes("s.dat");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;  // the start of the one line on standard error
  };
  const std::string range = "stowtool attr: --";
  const Case cases[] = {
      {{"--id", "65536", "s.dat~UI_ICON~A"},
       2,
       "stowtool attr: --id must be a whole number from 0 to 65535 (or 0x0 to 0xFFFF), not "
       "'65536'"},
      {{"--id", "-1", "s.dat~UI_ICON~A"}, 2, range + "id must be"},
      {{"--extra1", "0x10000", "s.dat~UI_ICON~A"}, 2, range + "extra1 must be"},
      {{"--extra1", "0x", "s.dat~UI_ICON~A"}, 2, range + "extra1 must be"},
      {{"--extra2", "12a", "s.dat~UI_ICON~A"}, 2, range + "extra2 must be"},
      {{"--extra2", "", "s.dat~UI_ICON~A"}, 2, range + "extra2 must be"},
      {{"--id", "1", "--json", "s.dat~UI_ICON~A"}, 2, "stowtool attr: --json only shows"},
      {{"-v", "s.dat~UI_ICON~A"}, 2, "stowtool attr: -v and --backups need"},
      {{"--id", "1", "s.dat"}, 2, "stowtool attr: 's.dat' is a storage's root"},
      {{"--id", "1", "s.dat~UI_ICON~A", "other.dat~UI_ICON"},
       2,
       "stowtool attr: every operand must lie in the same"},
      {{"--id", "1", "s.dat~UI_ICON~."},
       1,
       "stowtool attr: s.dat~UI_ICON~.: a directory's \".\" and \"..\" keep their words (error "
       "22)\n"},
      {{"--id", "1", "s.dat~UI_ICON~A", "s.dat~UI_ICON~NOPE"},
       1,
       "stowtool attr: s.dat~UI_ICON~NOPE: not found; nothing was changed (error 2)\n"},
      {{"--id", "1", "s.dat~NOPE~A"}, 1, "stowtool attr: s.dat~NOPE: not found (error 2)\n"},
      {{"--id", "1", "s.dat~UI_ICON~Z*"}, 1, "stowtool attr: s.dat~UI_ICON~Z*: no match"},
      {{"--extra1", "1", "s.dat~UI_ICON~A", "s.dat~UI_ICON~B", "s.dat~UI_ICON~B~X"},
       1,
       "stowtool attr: s.dat~UI_ICON~B"},
      {{"--extra1", "3", "--id", "3", "s.dat~UI_ICON~*", "s.dat~UI_ICON"},
       1,
       "stowtool attr: s.dat~UI_ICON: is a directory; a directory's object ID stays 0 (error "
       "21)\n"},
      {{"--id", "1", "none.dat~UI_ICON~A"}, 1, "stowtool attr: none.dat: no such storage file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"attr"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(Join(arguments));
    ProgramResult result = Stow(arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError.rfind(c.error, 0), 0u) << result.standardError;
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
        << result.standardError;
    EXPECT_EQ(Bytes("s.dat"), before);
  }
}

TEST_F(AttrTest, ShowsEachEntryAsTextOrJson) {
  Ok({"attr", "--extra2", "0x0102", "s.dat~UI_ICON~B"});
  EXPECT_EQ(Ok({"attr", "s.dat~UI_ICON~A", "s.dat~UI_ICON~?", "s.dat~UI_ICON~.."}),
            "id=7 extra1=0 extra2=0 s.dat~UI_ICON~A\n"
            "id=7 extra1=0 extra2=0 s.dat~UI_ICON~A\nid=0 extra1=0 extra2=258 s.dat~UI_ICON~B\n"
            "id=0 extra1=0 extra2=0 s.dat~UI_ICON~C\n"
            "id=0 extra1=0 extra2=0 s.dat~UI_ICON~..\n");
  EXPECT_EQ(Ok({"attr", "--json", "s.dat~UI_ICON~B"}),
            "{\"file\":\"s.dat\",\"path\":\"~UI_ICON~B\",\"name\":\"B\",\"type\":\"object\","
            "\"objectId\":0,"
            "\"extraWord1\":0,\"extraWord2\":258}\n");
  // Several entries, or several operands, make an array, as for stat.
  EXPECT_EQ(Ok({"attr", "--json", "s.dat~UI_ICON*", "s.dat~UI_ICON~A"}),
            "[{\"file\":\"s.dat\",\"path\":\"~UI_ICON\",\"name\":\"UI_ICON\",\"type\":"
            "\"directory\",\"objectId\":0,"
            "\"extraWord1\":0,\"extraWord2\":0},{\"file\":\"s.dat\",\"path\":\"~UI_ICON~A\","
            "\"name\":\"A\","
            "\"type\":\"object\",\"objectId\":7,\"extraWord1\":0,\"extraWord2\":0}]\n");
  // A missing entry is reported; the others are shown.
  ProgramResult partly = Stow({"attr", "s.dat~UI_ICON~NOPE", "s.dat~UI_ICON~C"});
  EXPECT_EQ(partly.exitStatus, 1);
  EXPECT_EQ(partly.standardOutput, "id=0 extra1=0 extra2=0 s.dat~UI_ICON~C\n");
  EXPECT_EQ(partly.standardError, "stowtool attr: s.dat~UI_ICON~NOPE: not found (error 2)\n");
}

TEST_F(AttrTest, WorksAsALineOfABatch) {
  test_support::WriteFileBytes(dir_.File("ok.txt"), {});
  const std::string script = "attr --id 9 -v ~UI_ICON~B\nattr ~UI_ICON~B\n";
  test_support::WriteFileBytes(dir_.File("ok.txt"),
                               std::vector<uint8_t>(script.begin(), script.end()));
  EXPECT_EQ(Ok({"batch", "s.dat", "ok.txt"}),
            "id=9 extra1=0 extra2=0 s.dat~UI_ICON~B\nid=9 extra1=0 extra2=0 s.dat~UI_ICON~B\n");
  EXPECT_EQ(Show("s.dat~UI_ICON~B"), "id=9 extra1=0 extra2=0 s.dat~UI_ICON~B\n");

  const std::string before = Bytes("s.dat");
  const std::string failing = "attr --extra1 1 ~UI_ICON~A\nattr --extra1 1 ~UI_ICON~NOPE\n";
  test_support::WriteFileBytes(dir_.File("bad.txt"),
                               std::vector<uint8_t>(failing.begin(), failing.end()));
  ProgramResult result = Stow({"batch", "s.dat", "bad.txt"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "stowtool batch: line 2: attr: s.dat~UI_ICON~NOPE: not found (error 2)\n"
            "stowtool batch: s.dat: stopped at line 2; nothing was saved (error 125)\n");
  EXPECT_EQ(Bytes("s.dat"), before);
}

}  // namespace

#endif
