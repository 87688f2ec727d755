// The bash completion of stowtool, run in a real bash against a real
// storage: names with spaces, quotes, wildcards and control bytes are
// inserted quoted so the shell passes them back byte for byte, a directory
// ends in '~', and a word begun with a quote is completed inside it.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY) && defined(PIXSTOW_SOURCE_DIR)

#include <string>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;

class CompletionTest : public test_support::StowtoolFixture {
 protected:
  // The replies for the words typed, one per line.
  std::string Complete(const std::string& words) {
    const std::string binary = STOWTOOL_BINARY;
    const std::string script =
        "PATH='" + binary.substr(0, binary.rfind('/')) + "':$PATH; source '" PIXSTOW_SOURCE_DIR
        "/completion/stowtool.bash'; COMP_WORDS=(stowtool " + words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _stowtool; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ProgramResult result = test_support::RunProgram("/bin/bash", {"-c", script}, dir_.path());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.standardOutput;
  }
};

TEST_F(CompletionTest, NamesAreQuotedAndDirectoriesEndInTilde) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "s.dat~UI_HELP~sp ace"});
  PutBytes("s.dat~UI_HELP~it's", {'q'});
  PutBytes("s.dat~UI_HELP~st*r", {'s'});
  PutBytes("s.dat~UI_HELP~tab\there", {'t'});

  EXPECT_EQ(Complete("cat s.dat~"), "s.dat~UIW_WINDOW~\ns.dat~UI_BITMAP~\ns.dat~UI_ICON~\ns.dat~UI_HELP~\n");
  EXPECT_EQ(Complete("cat s.dat~UI_HELP~"),
            "s.dat~UI_HELP~sp\\ ace~\ns.dat~UI_HELP~it\\'s\ns.dat~UI_HELP~st\\\\\\*r\n$'s.dat~UI_HELP~tab\\there'\n");
  EXPECT_EQ(Complete("cat \"'s.dat~UI_HELP~sp\""), "'s.dat~UI_HELP~sp ace~\n");
  EXPECT_EQ(Complete("cat '\"s.dat~UI_HELP~it'"), "\"s.dat~UI_HELP~it's\n");
  EXPECT_EQ(Complete("cat 's.dat~UI_HELP~sp\\ a'"), "s.dat~UI_HELP~sp\\ ace~\n");

  // What is inserted, passed back through the shell, names the entry.
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~it's", "s.dat~UI_HELP~st\\*r", "s.dat~UI_HELP~tab\there"}), "qst");
}

// The verbs and options come from stowtool's own help: batch, put -p and
// the host script of a batch are offered.
TEST_F(CompletionTest, OffersBatchAndPutPreserve) {
  Ok({"new", "s.dat"});
  test_support::WriteFileBytes(dir_.File("script.txt"), {'l', 's', ' ', '~', '\n'});
  EXPECT_EQ(Complete("ba"), "batch\n");
  EXPECT_EQ(Complete("put --pre"), "--preserve\n");
  EXPECT_NE(Complete("put -").find("\n-p\n"), std::string::npos);
  EXPECT_EQ(Complete("batch s.dat scr"), "script.txt\n");
  EXPECT_EQ(Complete("batch --b"), "--backups\n");
  EXPECT_EQ(Complete("du"), "du\ndump\n");
  EXPECT_EQ(Complete("dump --no"), "--no-times\n");
  EXPECT_EQ(Complete("diff --s"), "--script\n--stat\n");
  // Only the verb's own options (compact's help names check --repair), and
  // the mount's options after -o.
  EXPECT_EQ(Complete("attr --ex"), "--extra1\n--extra2\n");
  EXPECT_EQ(Complete("compact --r"), "\n");  // no reply
  EXPECT_EQ(Complete("mount -o r"), "ro\nrw\n");
  EXPECT_EQ(Complete("mount -o rw,co"), "rw,commit=\n");
  EXPECT_NE(Complete("get -").find("\n-n\n"), std::string::npos);
  EXPECT_EQ(Complete("cp --rec"), "--recursive\n");
  EXPECT_NE(Complete("cp -").find("\n-R\n"), std::string::npos);
  // -q where a verb prints more than its result, not where it prints only that.
  EXPECT_EQ(Complete("import --q"), "--quiet\n");
  EXPECT_NE(Complete("check -").find("\n-q\n"), std::string::npos);
  EXPECT_EQ(Complete("ls --q"), "\n");
}

}  // namespace

#endif
