// stowtool put as cp users reach for it: -p keeps the host's modified times
// (clamped to the storage's unsigned 32-bit seconds), and -r takes several
// folders and files into one directory. Real files, folders, links and FIFOs.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ProgramResult;

class PutTest : public test_support::StowtoolFixture {
 protected:
  void HostFile(const std::string& name, const std::string& text) {
    test_support::WriteFileBytes(dir_.File(name), {text.begin(), text.end()});
  }
  void SetTime(const std::string& name, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  // The modified time stowtool shows for an entry.
  std::string Modified(const std::string& address) {
    const std::string json = Ok({"stat", "--json", address});
    const size_t at = json.find("\"modified\":\"");
    EXPECT_NE(at, std::string::npos) << json;
    return at == std::string::npos ? "" : json.substr(at + 12, 20);
  }
};

TEST_F(PutTest, PreserveKeepsTheHostTimeClampedToTheStoredRange) {
  Ok({"new", "s.dat"});
  struct Case {
    int64_t hostTime;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {981173106, "2001-02-03T04:05:06Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-86400 * 365, "1970-01-01T00:00:00Z"},   // before 1970: its start
      {4294967295, "2106-02-07T06:28:15Z"},      // the last second stored
      {5000000000, "2106-02-07T06:28:15Z"},      // after: the last second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostTime);
    HostFile("f.txt", "bytes");
    SetTime("f.txt", c.hostTime);
    Ok({"put", "-pf", "f.txt", "s.dat~UI_HELP"});
    EXPECT_EQ(Modified("s.dat~UI_HELP~f.txt"), c.stored);
    EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~f.txt"}), "bytes");
  }
  // The older order, standard input redirected from a file, and a replaced
  // object keep the time too; without -p the object gets the time of the store.
  SetTime("f.txt", 981173106);
  Ok({"put", "-p", "s.dat~UI_HELP~old", "f.txt"});
  EXPECT_EQ(Modified("s.dat~UI_HELP~old"), "2001-02-03T04:05:06Z");
  ASSERT_EQ(StowFrom("f.txt", {"put", "-p", "-", "s.dat~UI_HELP~in"}).exitStatus, 0);
  EXPECT_EQ(Modified("s.dat~UI_HELP~in"), "2001-02-03T04:05:06Z");
  const time_t before = std::time(nullptr);
  Ok({"put", "-f", "f.txt", "s.dat~UI_HELP"});
  char now[32];
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&before));
  EXPECT_GE(Modified("s.dat~UI_HELP~f.txt"), std::string(now));
  // import -p keeps a picture file's time as put -p does.
  test_support::WriteIcon(dir_.File("face.ico"), test_support::KnownIcon());
  SetTime("face.ico", 981173106);
  Ok({"import", "-p", "s.dat", "face.ico"});
  EXPECT_EQ(Modified("s.dat~UI_ICON~FACE"), "2001-02-03T04:05:06Z");
  ExpectConsistent("s.dat");
}

TEST_F(PutTest, RecursivePreserveKeepsFileAndFolderTimesBothWays) {
  Ok({"new", "s.dat"});
  ASSERT_EQ(::mkdir(dir_.File("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("tree/sub").c_str(), 0755), 0);
  HostFile("tree/a", "a");
  HostFile("tree/sub/b", "b");
  SetTime("tree/a", 1000000000);
  SetTime("tree/sub/b", 1100000000);
  SetTime("tree/sub", 1200000000);  // after its entries: storing them must not change it
  SetTime("tree", 1300000000);
  Ok({"put", "-r", "-p", "tree", "s.dat~T"});
  EXPECT_EQ(Modified("s.dat~T~a"), "2001-09-09T01:46:40Z");
  EXPECT_EQ(Modified("s.dat~T~sub~b"), "2004-11-09T11:33:20Z");
  EXPECT_EQ(Modified("s.dat~T~sub"), "2008-01-10T21:20:00Z");
  EXPECT_EQ(Modified("s.dat~T"), "2011-03-13T07:06:40Z");
  // Into the root: the root takes the folder's time.
  Ok({"put", "-r", "-p", "tree", "s.dat"});
  const std::string root = Ok({"stat", "--json", "s.dat"});
  EXPECT_NE(root.find("\"modified\":\"2011-03-13T07:06:40Z\""), std::string::npos) << root;
  ExpectConsistent("s.dat");

  // And back with get -r -p: each folder takes its time after its entries
  // are written, so a non-empty folder keeps its old time too.
  Ok({"get", "-r", "-p", "s.dat~T", "back"});
  const std::vector<std::pair<std::string, int64_t>> host = {
      {"back/a", 1000000000}, {"back/sub/b", 1100000000}, {"back/sub", 1200000000}, {"back", 1300000000}};
  for (const auto& [name, seconds] : host) {
    struct stat info;
    ASSERT_EQ(::stat(dir_.File(name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mtime, seconds) << name;
  }
}

// put -r SOURCE... FILE~DIR, as cp -r: each folder and file into DIR under
// its own name, a folder merging into a directory of that name; what cannot
// be stored is reported and skipped with status 1, and a DIR that is missing
// or no directory stores nothing.
TEST_F(PutTest, RecursiveTakesSeveralSourcesIntoOneDirectory) {
  Ok({"new", "s.dat"});
  ASSERT_EQ(::mkdir(dir_.File("one").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("one/in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("two").c_str(), 0755), 0);
  HostFile("one/x", "x");
  HostFile("one/in/y", "y");
  HostFile("two/z", "z");
  HostFile("loose.txt", "loose");
  ASSERT_EQ(::symlink("two", dir_.File("linked").c_str()), 0);  // named as an operand: followed
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0644), 0);
  Ok({"mkdir", "s.dat~D", "s.dat~D~one"});
  PutBytes("s.dat~D~one~x", {'o', 'l', 'd'});

  ProgramResult put = Stow({"put", "-rvf", "one", "two/", "loose.txt", "linked", "fifo", "nope", "s.dat~D"});
  EXPECT_EQ(put.exitStatus, 1);
  EXPECT_EQ(put.standardError,
            "stowtool put: fifo: neither a file nor a folder; skipped (error 19)\n"
            "stowtool put: nope: not found; skipped (error 2)\n");
  EXPECT_EQ(put.standardOutput,
            "one/in/y -> s.dat~D~one~in~y\none/x -> s.dat~D~one~x\ntwo/z -> s.dat~D~two~z\n"
            "loose.txt -> s.dat~D~loose.txt\nlinked/z -> s.dat~D~linked~z\n");
  EXPECT_EQ(Ok({"tree", "s.dat~D"}),
            // the replaced x is a new object, at the end of its directory
            "s.dat~D/\n|-- one/\n|   |-- in/\n|   |   `-- y\n|   `-- x\n|-- two/\n|   `-- z\n|-- loose.txt\n"
            "`-- linked/\n    `-- z\n");
  EXPECT_EQ(Ok({"cat", "s.dat~D~one~x", "s.dat~D~loose.txt"}), "xloose");

  // Several sources need an existing directory; nothing is stored otherwise.
  const std::string before = Bytes("s.dat");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standardError;
  };
  const std::vector<Case> cases = {
      {{"put", "-r", "one", "two", "s.dat~NEW"}, 1,
       "stowtool put: s.dat~NEW: no such directory (several sources go into an existing directory) (error 2)\n"},
      {{"put", "-r", "one", "two", "s.dat~D~loose.txt"}, 1,
       "stowtool put: s.dat~D~loose.txt: not a directory (several sources go into a directory) (error 20)\n"},
      {{"put", "-r", "one", "-", "s.dat~D"}, 2,
       "stowtool put: put -r stores host files and folders, not standard input (see 'stowtool put --help')\n"},
      {{"put", "-r", "-f", "-n", "one", "two", "s.dat~D"}, 2,
       "stowtool put: -f (replace) and -n (keep) exclude each other (see 'stowtool put --help')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_TRUE(Bytes("s.dat") == before);
  }

  // -r with one host file is a put of that file, as cp -r copies one file.
  Ok({"put", "-r", "loose.txt", "s.dat~UI_HELP"});
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~loose.txt"}), "loose");
  ExpectConsistent("s.dat");
}

}  // namespace

#else

TEST(StowtoolPutTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
