// Searching the current directory: the wildcard rules, name and object-ID
// searches, their shared result name and their separate positions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::TempDir;

struct WildcardCase {
  const char* pattern;
  const char* name;
  int expected;
};

TEST(MatchWildcardTest, FollowsTheRulesInOrder) {
  const WildcardCase cases[] = {
      // Plain text matches only the identical name; case matters.
      {"ABC", "ABC", 1},
      {"ABC", "ABD", 0},
      {"ABC", "AB", 0},
      {"AB", "ABC", 0},
      {"ABC", "abc", 0},
      {"", "", 1},
      {"", "A", 0},
      // '?' stands for one character, never for the end of the name.
      {"A?C", "ABC", 1},
      {"A?C", "AC", 0},
      {"AB?", "AB", 0},
      {"AB?", "ABX", 1},
      {"?", "", 0},
      // A trailing '*' matches any rest, nothing included.
      {"A*", "A", 1},
      {"A*", "ABCDEF", 1},
      {"*", "", 1},
      {"*", ".", 1},
      // A '*' with more pattern after it is tried from the current character
      // up to the last one, never at the end of the name.
      {"A*C", "AC", 1},
      {"A*C", "ABBC", 1},
      {"A*C", "ABCD", 0},
      {"A**", "A", 0},
      {"**", "", 0},
      {"*?", "", 0},
      {"*?", "X", 1},
      {"A*B*C", "AXBYC", 1},
      {"A*B*C", "AXBY", 0},
      // Equality is tested before the wildcards: a '*' or '?' that meets the
      // same character is that character and nothing more.
      {"*", "*ABC", 0},
      {"*", "*", 1},
      {"*A", "*BA", 0},
      {"*A", "BA", 1},
      {"?", "?", 1},
      {"A?", "A?", 1},
      {"?*", "?", 1},
  };
  for (const WildcardCase& c : cases)
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.expected)
        << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"";
}

// A new storage in a temporary folder, its root as the current directory.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("search.dat").c_str(),
                                            STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
  }

  // Creates (or replaces) an object with one byte of content.
  void MakeObject(const char* path, uint16_t objectId) {
    UI_STORAGE_ITEM item(storage_.get(), path, objectId, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0) << path;
    ASSERT_EQ(item.WriteBytes("x", 1), 1);
  }

  // Every name a search gives from its first call to the null that ends it.
  std::vector<std::string> AllByName(const char* pattern) {
    std::vector<std::string> names;
    for (const char* n = storage_->SearchFirstByName(pattern); n != nullptr;
         n = storage_->SearchNextByName())
      names.push_back(n);
    return names;
  }
  std::vector<std::string> AllById(uint16_t id) {
    std::vector<std::string> names;
    for (const char* n = storage_->SearchFirstById(id); n != nullptr; n = storage_->SearchNextById())
      names.push_back(n);
    return names;
  }

  using Names = std::vector<std::string>;
  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

TEST_F(SearchTest, ALoneStarListsEveryEntryInDirectoryOrderThenNull) {
  MakeObject("ZETA", 1);
  ASSERT_EQ(storage_->MakeDirectory("SUB"), 0);
  MakeObject("ALPHA", 2);
  EXPECT_EQ(AllByName("*"), (Names{".", "..", "ZETA", "SUB", "ALPHA"}));

  // After the last match every further call gives null and the result name
  // keeps the last match.
  const char* last = storage_->SearchFirstByName("ALPHA");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(storage_->SearchNextByName(), nullptr);
  EXPECT_EQ(storage_->SearchNextByName(), nullptr);
  EXPECT_STREQ(last, "ALPHA");
}

TEST_F(SearchTest, PatternsSelectEntriesAndTheSearchFollowsTheCurrentDirectory) {
  for (const char* name : {"ICON1", "ICON22", "ICON", "BITMAP", "I"}) MakeObject(name, 0);
  EXPECT_EQ(AllByName("ICON?"), (Names{"ICON1"}));
  EXPECT_EQ(AllByName("ICON*"), (Names{"ICON1", "ICON22", "ICON"}));
  EXPECT_EQ(AllByName("I*?"), (Names{"ICON1", "ICON22", "ICON"}));
  EXPECT_EQ(AllByName("I**"), (Names{"ICON1", "ICON22", "ICON"}));  // not "I"
  EXPECT_EQ(AllByName("*P"), (Names{"BITMAP"}));
  EXPECT_EQ(AllByName("NONE"), Names{});

  ASSERT_EQ(storage_->MakeDirectory("SUB"), 0);
  ASSERT_EQ(storage_->ChangeCurrentDirectory("SUB"), 0);
  MakeObject("INSIDE", 4);
  EXPECT_EQ(AllByName("*"), (Names{".", "..", "INSIDE"}));
  EXPECT_EQ(AllById(4), (Names{"INSIDE"}));
}

TEST_F(SearchTest, ANameSearchAndAnIdSearchRunAtOnce) {
  MakeObject("XA", 7);
  MakeObject("XB", 3);
  MakeObject("XC", 7);
  MakeObject("XD", 7);

  const char* byName = storage_->SearchFirstByName("X?");  // XA, XB, XC, XD
  ASSERT_NE(byName, nullptr);
  EXPECT_STREQ(byName, "XA");
  const char* byId = storage_->SearchFirstById(7);  // XA, XC, XD
  ASSERT_NE(byId, nullptr);
  EXPECT_STREQ(byId, "XA");
  byId = storage_->SearchNextById();
  ASSERT_NE(byId, nullptr);
  EXPECT_STREQ(byId, "XC");
  // The name search goes on where it stood, not where the ID search is.
  byName = storage_->SearchNextByName();
  ASSERT_NE(byName, nullptr);
  EXPECT_STREQ(byName, "XB");
  byId = storage_->SearchNextById();
  ASSERT_NE(byId, nullptr);
  EXPECT_STREQ(byId, "XD");
  EXPECT_EQ(storage_->SearchNextById(), nullptr);
  byName = storage_->SearchNextByName();
  ASSERT_NE(byName, nullptr);
  EXPECT_STREQ(byName, "XC");
  // Both kinds share one result name, filled by whichever found last.
  EXPECT_EQ(byName, byId);

  // Other uses of the current directory's position do not disturb a search.
  UI_STORAGE_ITEM opened(storage_.get(), "XA", 0, ITEM_READ);
  ASSERT_EQ(opened.error, 0);
  byName = storage_->SearchNextByName();
  ASSERT_NE(byName, nullptr);
  EXPECT_STREQ(byName, "XD");
  EXPECT_EQ(storage_->SearchNextByName(), nullptr);
}

TEST_F(SearchTest, SearchesGiveNullWhileTheStorageHasAnError) {
  MakeObject("A", 7);
  const char* found = storage_->SearchFirstByName("A");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(storage_->SearchFirstById(0), nullptr);  // "." , so the ID search is running

  storage_->error = STORAGE_ERROR_DENIED;
  EXPECT_EQ(storage_->SearchFirstByName("*"), nullptr);
  EXPECT_EQ(storage_->SearchNextByName(), nullptr);
  EXPECT_EQ(storage_->SearchFirstById(7), nullptr);
  EXPECT_EQ(storage_->SearchNextById(), nullptr);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_DENIED);
  // The shared result name still holds the last successful search's name.
  EXPECT_STREQ(found, ".");

  // The refused calls moved nothing: the ID search goes on after ".".
  storage_->error = 0;
  const char* next = storage_->SearchNextById();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, "..");
}

// The search state belongs to the whole program and starts out zero. A fresh
// process (a re-executed death-test child) shows the calls made before any
// first call.
TEST_F(SearchTest, NextCallsBeforeAnyFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeObject("A", 5);
  MakeObject("B", 0);
  EXPECT_EXIT(
      {
        bool ok = storage_->SearchNextByName() == nullptr;  // no pattern given yet
        // Searches for object ID 0 from the start of the directory.
        std::vector<std::string> names;
        for (const char* n = storage_->SearchNextById(); n != nullptr; n = storage_->SearchNextById())
          names.push_back(n);
        ok = ok && names == (Names{".", "..", "B"});
        // exit skips the fixture's destructors: clean up here.
        storage_.reset();
        std::filesystem::remove_all(dir_.path());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A search that stopped part-way leaves its position behind; a new first
// call of the same kind starts again from the first entry.
TEST(SearchRestartTest, AFirstCallStartsFromTheBeginningAfterASearchStoppedPartWay) {
  TempDir dir;
  UI_STORAGE s(dir.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(s.error, 0);
  for (const char* name : {"A1", "B2", "A3", "B4"}) {
    UI_STORAGE_ITEM item(&s, name, name[0] == 'A' ? 7 : 8, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const char* found = s.SearchFirstById(7);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "A1");
    found = s.SearchFirstByName("B*");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "B2");
    // Both stop here, one match short of their end.
  }
  const char* found = s.SearchFirstById(7);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "A1");
  found = s.SearchNextById();
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "A3");
  EXPECT_EQ(s.SearchNextById(), nullptr);
  found = s.SearchFirstByName("B*");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "B2");
  found = s.SearchNextByName();
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "B4");
  EXPECT_EQ(s.SearchNextByName(), nullptr);
}

}  // namespace
