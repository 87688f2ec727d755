// stowtool diff: the differences of two trees one per line, --stat, --json,
// --times, the exit statuses, and --script, which applied to A gives a
// storage equal to B (checked on seeded random pairs, as is dump --script).
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;

class DiffTest : public test_support::StowtoolFixture {
 protected:
  // Builds "diff OPTIONS A B" and runs it in the temporary folder.
  ProgramResult Diff(const std::vector<std::string>& options, const std::string& a, const std::string& b) {
    std::vector<std::string> arguments = {"diff"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(a);
    arguments.push_back(b);
    return Stow(arguments);
  }
  // Every script goes through the same lines.stow file, so each call overwrites the last.
  // ASSERT_EQ only returns from this helper, and the calling test goes on after a failure.
  void Script(const std::string& storage, const std::string& text) {
    test_support::WriteFileText(dir_.File("lines.stow"), text);
    ProgramResult result = Stow({"batch", storage, "lines.stow"});
    ASSERT_EQ(result.exitStatus, 0) << text << result.standardError;
  }
};

TEST_F(DiffTest, OneLinePerDifference) {
  Ok({"new", "a.dat"});
  test_support::WriteFileText(dir_.File("x.txt"), "x");
  test_support::WriteFileText(dir_.File("y.txt"), "y");
  // Seven entries are made in A: objects with default ids, one with id 3, a directory holding an
  // object, and an object that later gets only an attribute change.
  Script("a.dat",
         "put x.txt ~UI_HELP~OLD\nput x.txt ~UI_ICON~SAVE\nput --id 3 x.txt ~X\nput x.txt ~T\n"
         "mkdir ~D\nput x.txt ~D~inside\nput x.txt ~same\n");
  // A byte-for-byte copy of A must compare equal, with status 0 and no output.
  ProgramResult copy = test_support::RunProgram("/bin/cp", {"a.dat", "b.dat"}, dir_.path());
  ASSERT_EQ(copy.exitStatus, 0);
  EXPECT_EQ(Diff({}, "a.dat", "b.dat").exitStatus, 0);
  EXPECT_EQ(Diff({}, "a.dat", "b.dat").standardOutput, "");
  EXPECT_EQ(Diff({"--stat"}, "a.dat", "b.dat").standardOutput, "0 added, 0 removed, 0 modified\n");

  // B is changed so that every kind of difference appears: a removal, an addition, changed bytes,
  // a changed ID (through rm and put), both type swaps and a changed extra word.
  Script("b.dat",
         "rm ~UI_HELP~OLD\nput x.txt ~UI_ICON~NEW\nput -f y.txt ~UI_ICON~SAVE\nrm ~X\nput --id 4 x.txt ~X\n"
         "rm ~T\nmkdir ~T\nrm -r ~D\nput x.txt ~D\nattr --extra1 5 ~same\n");
  ProgramResult result = Diff({}, "a.dat", "b.dat");
  EXPECT_EQ(result.exitStatus, 1) << result.standardError;
  // Removals come first, then additions, then modifications. ~D~inside counts as removed although
  // ~D itself is only a type change, and ~X, removed and put again, shows as one changed object ID
  // rather than - and +.
  EXPECT_EQ(result.standardOutput,
            "- ~UI_HELP~OLD\n"
            "- ~D~inside\n"
            "+ ~UI_ICON~NEW\n"
            "M ~UI_ICON~SAVE (bytes)\n"
            "M ~same (extra words 0 0 -> 5 0)\n"
            "M ~X (object ID 3 -> 4)\n"
            "M ~T (type object -> directory)\n"
            "M ~D (type directory -> object)\n");
  // The counts match the lines above: one +, two -, five M.
  EXPECT_EQ(Diff({"--stat"}, "a.dat", "b.dat").standardOutput, "1 added, 2 removed, 5 modified\n");
  ProgramResult json = Diff({"--json"}, "a.dat", "b.dat");
  EXPECT_EQ(json.exitStatus, 1);
  // rfind with position 0 tests that the JSON starts with this prefix.
  EXPECT_EQ(json.standardOutput.rfind("{\"a\":\"a.dat\",\"b\":\"b.dat\",\"equal\":false,\"changes\":[", 0), 0u)
      << json.standardOutput;
  EXPECT_NE(json.standardOutput.find("{\"change\":\"M\",\"path\":\"~X\",\"what\":[\"object ID 3 -> 4\"],\"from\":"
                                     "{\"type\":\"object\",\"objectId\":3,\"size\":1,\"sha256\":\""),
            std::string::npos)
      << json.standardOutput;

  // Directories inside the storages are compared by the paths below them.
  EXPECT_EQ(Diff({}, "a.dat~UI_ICON", "b.dat~UI_ICON").standardOutput, "+ ~NEW\nM ~SAVE (bytes)\n");
  // Two directories with different names but the same empty contents compare equal, because only
  // the paths below them are compared.
  EXPECT_EQ(Diff({}, "a.dat~UIW_WINDOW", "b.dat~UI_BITMAP").exitStatus, 0);

  // Trouble is status 2.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"diff", "a.dat", "none.dat"}, {"diff", "a.dat~NOPE", "b.dat"},
        {"diff", "--stat", "--json", "a.dat", "b.dat"}, {"diff", "a.dat"}}) {
    // Each of these must give status 2 and some message: a missing storage, a missing path,
    // options that cannot go together, or a missing operand.
    ProgramResult trouble = Stow(arguments);
    EXPECT_EQ(trouble.exitStatus, 2) << Join(arguments);
    EXPECT_NE(trouble.standardError, "") << Join(arguments);
  }
}

TEST_F(DiffTest, TimesOnlyWhenAsked) {
  test_support::WriteFileText(dir_.File("x.txt"), "x");
  for (const char* name : {"a.dat", "b.dat"}) {
    // The two storages are made 60 seconds apart through SOURCE_DATE_EPOCH.
    const std::string epoch = name[0] == 'a' ? "1700000000" : "1700000060";
    // In sh -c, $0 is the stowtool binary and $1 the storage name, so no name needs quoting inside
    // the command string.
    ProgramResult made = test_support::RunProgram(
        "/bin/sh", {"-c", "export SOURCE_DATE_EPOCH=" + epoch + "; \"$0\" new $1 && \"$0\" put x.txt $1~X",
                    STOWTOOL_BINARY, name},
        dir_.path());
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
  }
  // Without --times the 60-second gap is not a difference.
  EXPECT_EQ(Diff({}, "a.dat", "b.dat").exitStatus, 0);
  ProgramResult timed = Diff({"--times"}, "a.dat~X", "b.dat~X");
  EXPECT_EQ(timed.exitStatus, 1);
  EXPECT_EQ(timed.standardOutput,
            "M ~ (created 2023-11-14T22:13:20Z -> 2023-11-14T22:14:20Z, "
            "modified 2023-11-14T22:13:20Z -> 2023-11-14T22:14:20Z)\n");
}

// A random tree of directories and objects (names that need quoting and
// escaping, ids, extra words, second names), as a batch script applied to a
// storage.
struct RandomTree {
  // Copying a RandomTree copies the generator state, the paths made and the script so far, so two
  // copies can grow apart from one common start.
  std::mt19937 random;
  // Starts from two directories that every fresh storage has.
  std::vector<std::string> directories = {"~UI_HELP", "~UI_ICON"};
  std::vector<std::string> objects;
  std::string script;
  int files = 0;

  // Shell-style single quoting: 'it's' becomes 'it'\''s'. Backslashes stay inside, so the batch
  // sees the address escapes.
  static std::string Quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Returns 0 to count-1. Every caller passes a non-zero count, because the lists it picks from
  // are checked first.
  size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); }
  std::string Name() {
    // Some names hold address escapes (\* and \\), a space, a quote, or two non-ASCII bytes.
    static const char* const kNames[] = {"a", "b", "c d", "e\\*f", "it's", "g\\\\h", "UPPER", "\xc3\xa9"};
    return kNames[Pick(8)];
  }
  // A change that cannot fail: names are made fresh or replaced.
  void Step(const std::string& folder) {
    const size_t kind = Pick(7);
    const std::string directory = directories[Pick(directories.size())];
    // A path such as ~UI_HELP~c d2, which is a suffix 0 to 2 on a picked name under a picked
    // directory.
    const std::string path = directory + "~" + Name() + std::to_string(Pick(3));
    bool taken = false;
    // A path is taken if it is a known object, a known directory, or the start of a directory's
    // path. This keeps every step from failing.
    for (const std::string& d : directories) taken = taken || d == path || d.rfind(path + "~", 0) == 0;
    for (const std::string& o : objects) taken = taken || o == path;
    // Kind 0 makes a directory, up to 12 in all. When that cannot happen and the path is free, the
    // next branch puts an object instead.
    if (kind == 0 && !taken && directories.size() < 12) {
      script += "mkdir " + Quote(path) + "\n";
      directories.push_back(path);
    } else if (kind <= 3 && !taken) {
      const std::string file = "data" + std::to_string(files++);
      // A quarter of the objects are empty. The rest get 0 to 899 pattern bytes with a seed of 0
      // to 4.
      std::vector<uint8_t> bytes = test_support::Pattern(Pick(4) == 0 ? 0 : Pick(900), static_cast<uint32_t>(Pick(5)));
      test_support::WriteFileBytes(folder + "/" + file, bytes);
      script += "put --id " + std::to_string(Pick(4)) + " " + file + " " + Quote(path) + "\n";
      objects.push_back(path);
    } else if (kind == 4 && !taken && !objects.empty()) {
      script += "ln " + Quote(objects[Pick(objects.size())]) + " " + Quote(path) + "\n";
      objects.push_back(path);
    } else if (kind == 6) {
      // Words beside the name: a link made later copies them, attr changes one entry.
      const bool object = !objects.empty() && Pick(2) == 0;
      const std::string& entry = object ? objects[Pick(objects.size())] : directories[Pick(directories.size())];
      script += "attr" + (object ? " --id " + std::to_string(Pick(4)) : std::string()) + " --extra1 " +
                std::to_string(Pick(3)) + " --extra2 " + std::to_string(Pick(2) * 65535) + " " + Quote(entry) + "\n";
    } else if (kind == 5 && !objects.empty()) {
      const size_t which = Pick(objects.size());
      script += "rm " + Quote(objects[which]) + "\n";
      // Only the object list shrinks. Directories are never removed, so a later mkdir or put into
      // one still succeeds.
      objects.erase(objects.begin() + static_cast<long>(which));
    }
  }
};

TEST_F(DiffTest, ScriptsTurnRandomStoragesIntoEachOther) {
  int differing = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Twelve shared steps make a common history. Copies a and b then get different seeds and take
    // ten steps each, so they usually differ.
    RandomTree common;
    common.random.seed(seed);
    for (int i = 0; i < 12; ++i) common.Step(dir_.path());
    RandomTree a = common, b = common;
    a.random.seed(seed * 100 + 1);
    b.random.seed(seed * 100 + 2);
    for (int i = 0; i < 10; ++i) a.Step(dir_.path());
    for (int i = 0; i < 10; ++i) b.Step(dir_.path());
    // Clears the storages left by the previous seed. On the first pass the files do not exist, and
    // the failed unlink is ignored.
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) ::unlink(dir_.File(name).c_str());
    Ok({"new", "a.dat"});
    Ok({"new", "b.dat"});
    Script("a.dat", a.script);
    Script("b.dat", b.script);

    // diff --script A B, applied to A, gives B.
    ProgramResult script = StowRedirected("> ab.stow", {"diff", "--script", "--data", "bytes", "a.dat", "b.dat"});
    ASSERT_NE(script.exitStatus, 2) << script.standardError;
    // diff gives 1 for differing storages and 0 for equal ones, so the sum counts the seeds whose
    // storages differed.
    differing += script.exitStatus;
    ProgramResult applied = Stow({"batch", "a.dat", "ab.stow"});
    ASSERT_EQ(applied.exitStatus, 0) << Bytes("ab.stow") << applied.standardError;
    ProgramResult after = Diff({}, "a.dat", "b.dat");
    EXPECT_EQ(after.exitStatus, 0) << after.standardOutput << "script:\n" << Bytes("ab.stow");

    // dump --script B into a fresh storage gives B.
    ProgramResult dump = StowRedirected("> b.stow", {"dump", "--script", "--data", "bytes", "b.dat"});
    ASSERT_EQ(dump.exitStatus, 0) << dump.standardError;
    Ok({"new", "c.dat"});
    // c.dat is a fresh storage, so this checks that dump's script rebuilds B from scratch.
    ProgramResult rebuilt = Stow({"batch", "c.dat", "b.stow"});
    ASSERT_EQ(rebuilt.exitStatus, 0) << rebuilt.standardError;
    ProgramResult same = Diff({}, "b.dat", "c.dat");
    EXPECT_EQ(same.exitStatus, 0) << same.standardOutput;
    ExpectConsistent("a.dat");
    ExpectConsistent("c.dat");
  }
  // At least five of the six seeded pairs must have differed, or the test would show little.
  EXPECT_GE(differing, 5);  // the pairs did differ
}

}  // namespace

#endif
