// -q on every verb that prints more than its result, run as a user runs it:
// each case runs twice on the same files, as typed and with -q, and the
// quiet run must print exactly the same but for the lines -q leaves out
// (notes, summaries), with the same messages on standard error, the same
// status and the same files left behind, byte for byte. -q with -v is a usage error; a verb that prints only its
// result has no -q.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/damaged_storages.hpp"
#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;
using test_support::RunProgram;

const char kLongName[] = "a_picture_whose_file_name_is_far_too_long.ico";

class StowtoolQuiet : public test_support::StowtoolFixture {
 protected:
  // The files every case starts from, a copy for each run: s.dat with
  // the images A and B, d.dat with wrong link counts, r.dat with an index
  // block out of range, two icons and a host folder tree/.
  void SetUp() override {
    // Stamps that do not depend on the clock: the two runs' files compare.
    ASSERT_EQ(::setenv("SOURCE_DATE_EPOCH", "1700000000", 1), 0);
    Ok({"new", "s.dat"});
    test_support::WriteIcon(dir_.File("a.ico"), test_support::KnownIcon());
    test_support::WriteIcon(dir_.File(kLongName), test_support::KnownIcon());
    Ok({"import", "s.dat", "a.ico", "--name", "A"});
    Ok({"import", "s.dat", "a.ico", "--name", "B"});
    Damaged("d.dat", "link-counts");
    Damaged("r.dat", "index-block-out-of-range");
    ::mkdir(dir_.File("tree").c_str(), 0777);
    test_support::WriteFileText(dir_.File("tree/one"), "one");
    test_support::WriteFileText(dir_.File("tree/two"), "two");
  }
  void Damaged(const std::string& name, const std::string& damage) {
    test_support::DamageFixture fixture = test_support::MakeDamageFixture();
    for (const test_support::Damage& d : test_support::DamageTable())
      if (d.name == damage) d.apply(fixture, fixture.bytes);
    test_support::WriteFileBytes(dir_.File(name), fixture.bytes);
  }
  void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }

  // Runs stowtool in a fresh copy of the starting files; `files` gets the
  // names and bytes of the files left in the folder.
  ProgramResult RunOnCopy(const std::vector<std::string>& arguments, std::map<std::string, std::string>& files) {
    test_support::TempDir copy;
    ProgramResult copied = RunProgram("/bin/cp", {"-a", dir_.path() + "/.", copy.path()}, dir_.path());
    EXPECT_EQ(copied.exitStatus, 0) << copied.standardError;
    ProgramResult result = RunProgram(STOWTOOL_BINARY, arguments, copy.path());
    files.clear();
    for (const std::string& name : copy.List()) {
      struct stat info;
      if (::stat(copy.File(name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        files[name] = test_support::Text(test_support::ReadFileBytes(copy.File(name)));
    }
    return result;
  }
};

// `text` without its lines that match `dropped` whole; `count` tells how many went.
std::string Without(const std::string& text, const std::string& dropped, size_t& count) {
  std::istringstream lines(text);
  std::string kept;
  count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!dropped.empty() && std::regex_match(line, std::regex(dropped)))
      ++count;
    else
      kept += line + "\n";
  }
  return kept;
}

TEST_F(StowtoolQuiet, LeavesOutNotesAndSummariesOnly) {
  struct Case {
    std::vector<std::string> arguments;  // -q goes after the verb
    std::string dropped;                 // the lines -q leaves out ("": none)
    int status;
  };
  const std::string shortened = "a_picture_whose_file_name_is_far_too_long\\.ico: stored as A_PICTURE_WHOSE_FILE_N_[0-9A-Fa-f]{8} \\(name shortened\\)";
  const std::vector<Case> cases = {
      {{"import", "s.dat", kLongName}, shortened, 0},
      // --report's lines are the result asked for.
      {{"import", "--report", "s.dat", kLongName}, shortened, 0},
      // A picture that cannot be used is still reported, and the status is 1.
      {{"import", "s.dat", "missing.ico", kLongName}, shortened, 1},
      {{"compact", "s.dat"}, "s\\.dat: [0-9]+ -> [0-9]+ bytes", 0},
      // The dry run's line is its result.
      {{"compact", "--dry-run", "s.dat"}, "", 0},
      {{"compact", "d.dat"}, "", 1},
      {{"check", "s.dat"}, "s\\.dat: consistent \\(.*\\)", 0},
      {{"check", "d.dat"}, "d\\.dat: [0-9]+ problems? found", 1},
      {{"check", "--json", "d.dat"}, "", 1},
      {{"check", "--repair", "d.dat"}, "repaired .*|d\\.dat: repaired", 0},
      {{"check", "--repair", "--dry-run", "d.dat"}, "would repair .*|d\\.dat: would be repaired .*", 0},
      {{"check", "--repair", "s.dat"}, "s\\.dat: consistent, nothing to repair", 0},
      {{"recover", "r.dat", "out.dat"}, ".*", 1},
      {{"recover", "s.dat", "out.dat"}, ".*", 0},
      {{"png", "s.dat~UI_ICON", "sheet.png"}, "[0-9]+,[0-9]+  [AB]", 0},
      {{"png", "s.dat~UI_ICON~A", "a.png"}, "", 0},
      {{"put", "-r", "tree", "s.dat~T"}, "", 0},
      {{"put", "tree/one", "tree/none", "s.dat"}, "", 1},
      {{"get", "-r", "s.dat~UI_ICON", "icons"}, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> quiet = c.arguments;
    quiet.insert(quiet.begin() + 1, "-q");
    std::map<std::string, std::string> plainFiles;
    std::map<std::string, std::string> silentFiles;
    const ProgramResult plain = RunOnCopy(c.arguments, plainFiles);
    const ProgramResult silent = RunOnCopy(quiet, silentFiles);
    size_t dropped = 0;
    const std::string expected = Without(plain.standardOutput, c.dropped, dropped);
    SCOPED_TRACE(Join(quiet));
    EXPECT_EQ(plain.exitStatus, c.status) << plain.standardError;
    EXPECT_EQ(silent.exitStatus, c.status);
    EXPECT_EQ(silent.standardError, plain.standardError);
    EXPECT_EQ(silent.standardOutput, expected);
    EXPECT_TRUE(silentFiles == plainFiles);
    // A case that drops lines drops at least one, else it tests nothing.
    if (!c.dropped.empty()) {
      EXPECT_GT(dropped, 0u) << plain.standardOutput;
    }
  }
}

TEST_F(StowtoolQuiet, NotWithVerboseAndNotWhereOnlyTheResultIsPrinted) {
  const std::vector<std::vector<std::string>> refused = {
      {"put", "-q", "-v", "tree/one", "s.dat"},
      {"get", "-qv", "s.dat~UI_ICON~A", "a.bin"},
      {"ls", "-q", "s.dat"},
      {"cat", "--quiet", "s.dat~UI_ICON~A"},
  };
  for (const std::vector<std::string>& arguments : refused) {
    const ProgramResult result = Stow(arguments);
    EXPECT_EQ(result.exitStatus, 2) << Join(arguments);
    EXPECT_EQ(result.standardOutput, "");
  }
  EXPECT_NE(Stow({"put", "-q", "-v", "tree/one", "s.dat"}).standardError.find("-q (quiet) and -v (verbose) exclude each other"),
            std::string::npos);
  EXPECT_FALSE(test_support::FileExists(dir_.File("a.bin")));
}

}  // namespace

#endif
