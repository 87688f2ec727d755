// stowtool where the shell's habits meet it: outputs that are symbolic links,
// pipes, devices and the shell's /dev/fd/N; names holding '*' and '?' named
// exactly; an address never taken as a host path; put in the order of cp
// and mcopy and put -r skipping what it cannot store; empty storage files;
// a pattern with one match; and import's one save. Real processes, FIFOs
// and links throughout.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ExpectedIndices;
using test_support::ImageObject;
using test_support::KnownIcon;
using test_support::ProgramResult;
using test_support::Text;

class OutputTest : public test_support::StowtoolFixture {
 protected:
  // Runs a shell script in the folder with $S the stowtool binary.
  ProgramResult Shell(const std::string& script, const std::string& shell = "/bin/sh") {
    return test_support::RunProgram(shell, {"-c", "S='" STOWTOOL_BINARY "'; " + script}, dir_.path());
  }
  bool IsLink(const std::string& name) {
    struct stat info;
    return ::lstat(dir_.File(name).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }
  // A storage with one 32 x 32 icon FACE and the objects one and two.
  void Sample() {
    PixstowStorage("s.dat", "FACE", KnownIcon());
    PutBytes("s.dat~UI_HELP~one", {'1'});
    PutBytes("s.dat~UI_HELP~two", {'2', '2'});
  }
  // Width and height from a PNG's IHDR chunk (big-endian, bytes 16 to 23).
  static std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
    auto word = [&](size_t at) {
      return (static_cast<uint32_t>(static_cast<uint8_t>(png.at(at))) << 24) |
             (static_cast<uint32_t>(static_cast<uint8_t>(png.at(at + 1))) << 16) |
             (static_cast<uint32_t>(static_cast<uint8_t>(png.at(at + 2))) << 8) |
             static_cast<uint32_t>(static_cast<uint8_t>(png.at(at + 3)));
    };
    return {word(16), word(20)};
  }
};

// A FIFO, /dev/null, a link to /dev/null, a descriptor of the shell and a
// link to a folder are written into (or into the folder) by every verb that
// writes host files; a link to a file is replaced with -f, never followed.
TEST_F(OutputTest, LinksPipesAndDevicesAsOutputs) {
  Sample();
  const std::string object = "s.dat~UI_HELP~two";
  const std::string icon = "s.dat~UI_ICON~FACE";
  ASSERT_EQ(::symlink("/dev/null", dir_.File("null-link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.File("realdir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("realdir", dir_.File("d").c_str()), 0);

  struct Case {
    std::vector<std::string> verb;  // the verb, its options and the source
  };
  const std::vector<Case> cases = {{{"get", object}}, {{"get", "-f", object}}, {{"png", icon}}, {{"ico", icon}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.verb));
    for (const std::string out : {"/dev/null", "null-link"}) {
      std::vector<std::string> arguments = c.verb;
      arguments.push_back(out);
      Ok(arguments);
      EXPECT_TRUE(out[0] == '/' || IsLink(out));
    }
    // A FIFO with a reader: the bytes come through it, the FIFO stays.
    std::string verbWords;
    for (const std::string& word : c.verb) verbWords += " '" + word + "'";
    ProgramResult fifo = Shell("rm -f p got; mkfifo p && { timeout 20 cat p > got & timeout 20 \"$S\"" + verbWords + " p; s=$?; wait; exit $s; }");
    EXPECT_EQ(fifo.exitStatus, 0) << fifo.standardError;
    struct stat info;
    ASSERT_EQ(::lstat(dir_.File("p").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_FALSE(Bytes("got").empty());
    if (c.verb[0] == "get") {
      EXPECT_EQ(Bytes("got"), "22");
    }
    // The shell's process substitution hands out /dev/fd/N.
    ProgramResult substituted = Shell("\"$S\"" + verbWords + " >(cat > sub); s=$?; wait $!; exit $s", "/bin/bash");
    EXPECT_EQ(substituted.exitStatus, 0) << substituted.standardError;
    EXPECT_EQ(Bytes("sub"), Bytes("got"));
    // A redirection's descriptor, in append mode, is appended to.
    ASSERT_EQ(Shell("echo head > fd.out; \"$S\"" + verbWords + " /dev/fd/3 3>>fd.out").exitStatus, 0);
    EXPECT_EQ(Bytes("fd.out"), "head\n" + Bytes("got"));
  }

  // A link to a folder is that folder; the link stays a link.
  Ok({"get", object, "d"});
  EXPECT_EQ(Bytes("realdir/two"), "22");
  Ok({"png", icon, "d"});
  Ok({"ico", icon, "d"});
  EXPECT_FALSE(Bytes("realdir/FACE.png").empty());
  EXPECT_FALSE(Bytes("realdir/FACE.ico").empty());
  EXPECT_TRUE(IsLink("d"));
  // With -r and one directory, a link to a folder is the folder its entries go into.
  ASSERT_EQ(::mkdir(dir_.File("realdir2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("realdir2", dir_.File("d2").c_str()), 0);
  Ok({"get", "-r", "s.dat~UI_HELP", "d2"});
  EXPECT_EQ(Bytes("realdir2/one"), "1");
  EXPECT_TRUE(IsLink("d2"));

  // A link to a file: get, png and ico refuse it; with -f they replace the
  // link itself and leave the file it pointed at alone.
  test_support::WriteFileBytes(dir_.File("victim"), {'v'});
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"get", "-f", object, "to-file"}, {"png", "-f", icon, "to-file"},
                                             {"ico", "-f", icon, "to-file"}}) {
    ::unlink(dir_.File("to-file").c_str());
    ASSERT_EQ(::symlink("victim", dir_.File("to-file").c_str()), 0);
    Ok(arguments);
    EXPECT_FALSE(IsLink("to-file")) << Join(arguments);
    EXPECT_EQ(Bytes("victim"), "v") << Join(arguments);
  }
  ::unlink(dir_.File("to-file").c_str());
  ASSERT_EQ(::symlink("victim", dir_.File("to-file").c_str()), 0);
  for (const std::string verb : {"get", "png", "ico"}) {
    ProgramResult refused = Stow({verb, verb == "get" ? object : icon, "to-file"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError,
              "stowtool " + verb + ": to-file: exists (-f replaces it, -n keeps it) (error 17)\n");
    EXPECT_EQ(Ok({verb, "-n", verb == "get" ? object : icon, "to-file"}), "");  // kept quietly
    EXPECT_TRUE(IsLink("to-file"));
    EXPECT_EQ(Bytes("victim"), "v");
  }

  // A folder is never replaced, even with -f.
  ProgramResult folder = Stow({"get", "-f", object, "realdir/"});
  EXPECT_EQ(folder.exitStatus, 0) << folder.standardError;  // into it, as cp does
  ASSERT_EQ(::mkdir(dir_.File("realdir/two2").c_str(), 0755), 0);
  ProgramResult overFolder = Stow({"png", icon, "realdir/two2/"});
  EXPECT_EQ(overFolder.exitStatus, 0);  // a folder: NAME.png inside
  EXPECT_FALSE(Bytes("realdir/two2/FACE.png").empty());
}

// "\*" and "\?" name the bytes themselves; a bare '*' or '?' is a pattern;
// messages show such names escaped, so they can be pasted back.
TEST_F(OutputTest, NamesHoldingWildcardsAreNamedExactly) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_HELP~starfish", {'f'});
  test_support::WriteFileBytes(dir_.File("h.txt"), {'*'});
  // put takes the destination's name literally, escaped or not.
  Ok({"put", "h.txt", "s.dat~UI_HELP~star*"});
  Ok({"put", "h.txt", "s.dat~UI_HELP~q\\?"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_HELP"}), "starfish\nstar*\nq?\n");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~star\\*"}), "*");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~star*"}), "f*");        // a pattern: both
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~st?r\\*"}), "*");       // escaped and bare at once
  EXPECT_EQ(Ok({"cat", "s.dat~UI_HELP~*\\?"}), "*");
  Ok({"rm", "s.dat~UI_HELP~star\\*"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_HELP"}), "starfish\nq?\n");

  ProgramResult gone = Stow({"cat", "s.dat~UI_HELP~star\\*"});
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_EQ(gone.standardError, "stowtool cat: s.dat~UI_HELP~star\\*: not found (error 2)\n");
  ProgramResult none = Stow({"rm", "s.dat~UI_HELP~z*"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.standardError, "stowtool rm: s.dat~UI_HELP~z*: no match (error 2)\n");
  // mv takes the new name literally too.
  Ok({"mv", "s.dat~UI_HELP~q\\?", "s.dat~UI_HELP~r*"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_HELP"}), "starfish\nr*\n");
  ExpectConsistent("s.dat");
}

// An operand that addresses an existing storage is never a host path.
TEST_F(OutputTest, AnAddressIsNeverAHostPath) {
  Sample();
  Ok({"get", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two"});
  EXPECT_EQ(Bytes("one"), "1");
  EXPECT_EQ(Bytes("two"), "22");
  EXPECT_NE(::access(dir_.File("s.dat~UI_HELP~two").c_str(), F_OK), 0);

  ProgramResult missing = Stow({"get", "s.dat~UI_HELP~one", "s.dat~UI_HELP~world.txt"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_NE(missing.standardError.find("'s.dat~UI_HELP~world.txt' addresses a storage"), std::string::npos)
      << missing.standardError;
  EXPECT_NE(::access(dir_.File("s.dat~UI_HELP~world.txt").c_str(), F_OK), 0);
}

// put takes sources first and the destination last, as cp and mcopy do;
// the order documented first still works where there is no doubt.
TEST_F(OutputTest, PutTakesTheOrderOfCp) {
  Ok({"new", "s.dat"});
  test_support::WriteFileBytes(dir_.File("h.txt"), {'h'});
  test_support::WriteFileBytes(dir_.File("k.txt"), {'k'});
  Ok({"put", "h.txt", "s.dat~UI_HELP"});
  Ok({"put", "h.txt", "k.txt", "s.dat~UI_ICON"});
  Ok({"put", "k.txt", "s.dat"});
  Ok({"put", "h.txt", "s.dat~UI_HELP~named"});
  Ok({"put", "s.dat~UI_HELP~old", "k.txt"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_HELP"}), "h.txt\nnamed\nold\n");
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "h.txt\nk.txt\n");
  EXPECT_EQ(Ok({"cat", "s.dat~k.txt", "s.dat~UI_HELP~named", "s.dat~UI_HELP~old"}), "khk");

  const std::string before = Bytes("s.dat");
  ProgramResult notDirectory = Stow({"put", "h.txt", "k.txt", "s.dat~UI_HELP~named"});
  EXPECT_EQ(notDirectory.exitStatus, 1);
  EXPECT_EQ(notDirectory.standardError,
            "stowtool put: s.dat~UI_HELP~named: not a directory (several files go into a directory) (error 20)\n");
  ProgramResult folder = Stow({"put", ".", "s.dat~UI_HELP~x"});
  EXPECT_EQ(folder.exitStatus, 1);
  EXPECT_EQ(folder.standardError, "stowtool put: .: is a folder (put -r stores a folder's tree) (error 21)\n");
  EXPECT_TRUE(Bytes("s.dat") == before);
  ExpectConsistent("s.dat");
}

// put -r stores what it can, reports each entry it skips, and exits 1;
// -L follows links.
TEST_F(OutputTest, PutRecursiveSkipsWhatItCannotStore) {
  Ok({"new", "s.dat"});
  ASSERT_EQ(::mkdir(dir_.File("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("tree/sub").c_str(), 0755), 0);
  test_support::WriteFileBytes(dir_.File("tree/a"), {'a'});
  test_support::WriteFileBytes(dir_.File("tree/sub/b"), {'b'});
  ASSERT_EQ(::symlink("a", dir_.File("tree/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.File("tree/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.File("tree/pipe").c_str(), 0644), 0);
  test_support::WriteFileBytes(dir_.File("tree/x~y"), {'t'});

  ProgramResult plain = Stow({"put", "-r", "tree", "s.dat~T"});
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_EQ(plain.standardError,
            "stowtool put: tree/dangling: a symbolic link; skipped (-L follows links) (error 40)\n"
            "stowtool put: tree/link: a symbolic link; skipped (-L follows links) (error 40)\n"
            "stowtool put: tree/pipe: neither a file nor a folder; skipped (error 19)\n"
            "stowtool put: tree/x~y: a name inside a storage cannot hold '~'; skipped (error 22)\n");
  EXPECT_EQ(Ok({"ls", "s.dat~T"}), "a\nsub\n");
  EXPECT_EQ(Ok({"cat", "s.dat~T~sub~b"}), "b");

  ProgramResult followed = Stow({"put", "-r", "-L", "tree", "s.dat~U"});
  EXPECT_EQ(followed.exitStatus, 1);
  EXPECT_EQ(followed.standardError,
            "stowtool put: tree/dangling: not found; skipped (error 2)\n"
            "stowtool put: tree/pipe: neither a file nor a folder; skipped (error 19)\n"
            "stowtool put: tree/x~y: a name inside a storage cannot hold '~'; skipped (error 22)\n");
  EXPECT_EQ(Ok({"cat", "s.dat~U~link"}), "a");
  // A link back up is a loop, reported and skipped.
  ASSERT_EQ(::symlink("..", dir_.File("tree/sub/up").c_str()), 0);
  ProgramResult loop = Stow({"put", "-r", "-L", "tree/sub", "s.dat~V"});
  EXPECT_EQ(loop.exitStatus, 1);
  EXPECT_NE(loop.standardError.find("tree/sub/up/sub: a symbolic link loop"), std::string::npos)
      << loop.standardError;
  ExpectConsistent("s.dat");
}

// An empty file is a storage not made yet, as pixstow takes it.
TEST_F(OutputTest, AnEmptyFileIsAStorageNotMadeYet) {
  test_support::WriteFileBytes(dir_.File("e.dat"), {});
  Ok({"new", "e.dat"});
  EXPECT_EQ(Ok({"ls", "e.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  ProgramResult again = Stow({"new", "e.dat"});
  EXPECT_EQ(again.exitStatus, 1);

  test_support::WriteFileBytes(dir_.File("i.dat"), {});
  test_support::WriteIcon(dir_.File("face.ico"), KnownIcon());
  Ok({"import", "i.dat", "face.ico"});
  EXPECT_EQ(Ok({"ls", "i.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  EXPECT_EQ(Ok({"cat", "i.dat~UI_ICON~FACE"}), Text(ImageObject(32, 32, ExpectedIndices(KnownIcon()))));
}

// A pattern that matches one image gives that image, not a sheet.
TEST_F(OutputTest, APatternWithOneMatchIsThatImage) {
  Sample();
  Ok({"png", "s.dat~UI_ICON~F*", "one.png"});
  EXPECT_EQ(PngSize(Bytes("one.png")), (std::pair<uint32_t, uint32_t>(32, 32)));
  Ok({"png", "s.dat~UI_ICON~FACE", "named.png"});
  EXPECT_EQ(Bytes("one.png"), Bytes("named.png"));
  Ok({"ico", "s.dat~UI_ICON~FAC?", "one.ico"});
  Ok({"ico", "s.dat~UI_ICON~FACE", "named.ico"});
  EXPECT_EQ(Bytes("one.ico"), Bytes("named.ico"));
  EXPECT_EQ(Ok({"ico", "s.dat~UI_ICON~F*", "-"}), Bytes("named.ico"));
}

// import saves once: an icon that fails on a damaged storage after another
// was stored leaves the file byte for byte; an icon skipped because its name
// is a directory makes the status 1 though another was stored.
TEST_F(OutputTest, ImportSavesOnceAndReportsSkippedIcons) {
  Ok({"new", "s.dat"});
  test_support::WriteIcon(dir_.File("face.ico"), KnownIcon());
  test_support::WriteIcon(dir_.File("zebra.ico"), KnownIcon());
  Ok({"import", "s.dat", "zebra.ico"});
  // Damage ZEBRA's entry: its inode number (the word 10 bytes before its
  // name, after the object ID, two extra words and the name's length) made
  // one no inode table holds.
  std::vector<uint8_t> bytes = test_support::ReadFileBytes(dir_.File("s.dat"));
  const std::string name = std::string("\x05\x00", 2) + "ZEBRA";
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find(name);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(text.find(name, at + 1), std::string::npos);
  bytes[at - 8] = 0xFE;
  bytes[at - 7] = 0x7F;
  test_support::WriteFileBytes(dir_.File("s.dat"), bytes);
  ASSERT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "ZEBRA\n");

  ProgramResult damaged = Stow({"import", "s.dat", "face.ico", "zebra.ico"});
  EXPECT_EQ(damaged.exitStatus, 1);
  EXPECT_NE(damaged.standardError.find("s.dat~UI_ICON~ZEBRA"), std::string::npos) << damaged.standardError;
  EXPECT_TRUE(test_support::ReadFileBytes(dir_.File("s.dat")) == bytes);

  Ok({"new", "t.dat"});
  Ok({"mkdir", "t.dat~UI_ICON~ZEBRA"});
  ProgramResult skipped = Stow({"import", "t.dat", "face.ico", "zebra.ico"});
  EXPECT_EQ(skipped.exitStatus, 1);
  EXPECT_EQ(skipped.standardError, "stowtool import: t.dat~UI_ICON~ZEBRA: is a directory; the image is skipped (error 21)\n");
  EXPECT_EQ(Ok({"cat", "t.dat~UI_ICON~FACE"}), Text(ImageObject(32, 32, ExpectedIndices(KnownIcon()))));
}

// rm -f: a missing name is no error and nothing there leaves the file
// alone; ln into a directory as cp and mv do; mv to a host path refused.
TEST_F(OutputTest, RmForceLnIntoADirectoryAndMvToAHostPath) {
  Sample();
  const std::string before = Bytes("s.dat");
  Ok({"rm", "-f", "s.dat~UI_HELP~nope", "s.dat~NOPE~x", "s.dat~UI_HELP~z*"});
  EXPECT_TRUE(Bytes("s.dat") == before);
  Ok({"rm", "-f", "s.dat~UI_HELP~nope", "s.dat~UI_HELP~one"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_HELP"}), "two\n");
  Ok({"mkdir", "s.dat~D", "s.dat~D~E"});
  Ok({"rm", "-rf", "s.dat~D", "s.dat~D"});
  EXPECT_EQ(Ok({"ls", "s.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  ProgramResult missingStorage = Stow({"rm", "-f", "none.dat~X"});
  EXPECT_EQ(missingStorage.exitStatus, 1);  // the storage file itself must exist

  Ok({"ln", "s.dat~UI_HELP~two", "s.dat~UI_ICON"});
  Ok({"ln", "s.dat~UI_HELP~two", "s.dat"});
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~two", "s.dat~two"}), "2222");

  const std::string linked = Bytes("s.dat");
  ProgramResult toHost = Stow({"mv", "s.dat~UI_HELP~two", "./local"});
  EXPECT_EQ(toHost.exitStatus, 2);
  EXPECT_NE(toHost.standardError.find("'./local' is a host path"), std::string::npos) << toHost.standardError;
  EXPECT_TRUE(Bytes("s.dat") == linked);
  ExpectConsistent("s.dat");
}

// --wait SECONDS bounds the wait for another program holding the storage:
// 0 fails at once, and the file is left as it was.
TEST_F(OutputTest, WaitBoundsTheLockWait) {
  Ok({"new", "s.dat"});
  const std::string before = Bytes("s.dat");
  {
    UI_STORAGE holder(dir_.path() + "/", "s.dat", STORAGE_WRITE);
    ASSERT_EQ(holder.error, 0);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"mkdir", "--wait", "0", "s.dat~Y"}, {"rm", "--wait=1", "-r", "s.dat~UI_HELP"}}) {
      ProgramResult locked = Stow(command);
      EXPECT_EQ(locked.exitStatus, 1) << Join(command);
      EXPECT_EQ(locked.standardError.rfind("stowtool " + command[0] + ": s.dat: ", 0), 0u) << locked.standardError;
    }
  }
  EXPECT_TRUE(Bytes("s.dat") == before);
  ProgramResult range = Stow({"mkdir", "--wait", "-1", "s.dat~Y"});
  EXPECT_EQ(range.exitStatus, 2);
  Ok({"mkdir", "--wait", "0", "s.dat~Y"});
  EXPECT_NE(Ok({"mkdir", "--help"}).find("--wait SECONDS"), std::string::npos);
}

// ls takes several operands and -R, each listing under its address; -h
// gives sizes as ls -h does (powers of 1024, rounded up); du -s gives DIR's
// line alone.
TEST_F(OutputTest, LsRecursiveSeveralOperandsAndHumanSizes) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "-p", "s.dat~UI_HELP~a~b"});
  const std::vector<std::pair<size_t, std::string>> sizes = {
      {1023, "1023"}, {1024, "1.0K"}, {1536, "1.5K"}, {10239, "10K"}, {4000000, "3.9M"}};
  for (const auto& [size, shown] : sizes)
    PutBytes("s.dat~UI_ICON~S" + std::to_string(size), test_support::Pattern(size, 7));
  const std::string listing = Ok({"ls", "-lh", "s.dat~UI_ICON"});
  for (const auto& [size, shown] : sizes) {
    const std::string name = "S" + std::to_string(size);
    const size_t line = listing.find("  " + name + "\n");
    ASSERT_NE(line, std::string::npos) << listing;
    const std::string start = listing.substr(listing.rfind('\n', line) + 1, line - listing.rfind('\n', line) - 1);
    EXPECT_EQ(start.substr(1, 11), std::string(11 - shown.size() - 1, ' ') + " " + shown) << name << "\n" << listing;
  }

  EXPECT_EQ(Ok({"ls", "-R", "s.dat~UI_HELP"}), "s.dat~UI_HELP:\na\n\ns.dat~UI_HELP~a:\nb\n\ns.dat~UI_HELP~a~b:\n");
  EXPECT_EQ(Ok({"ls", "s.dat~UI_HELP", "s.dat~UI_HELP~a"}), "s.dat~UI_HELP:\na\n\ns.dat~UI_HELP~a:\nb\n");
  ProgramResult partly = Stow({"ls", "s.dat~NOPE", "s.dat~UI_HELP~a"});
  EXPECT_EQ(partly.exitStatus, 1);
  EXPECT_EQ(partly.standardOutput, "s.dat~UI_HELP~a:\nb\n");
  EXPECT_EQ(partly.standardError, "stowtool ls: s.dat~NOPE: not found (error 2)\n");

  const std::string summary = Ok({"du", "-sh", "s.dat~UI_ICON"});
  EXPECT_EQ(summary.substr(0, summary.find('\n')), "BLOCKS      BYTES  OBJECTS  PATH");
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2) << summary;
  EXPECT_NE(summary.find(" 3.9M        5  s.dat~UI_ICON\n"), std::string::npos) << summary;
  EXPECT_NE(Ok({"ls", "-h", "s.dat~UI_HELP"}), Ok({"ls", "--help"}));  // -h is ls's own
}

// find -r searches the whole tree below, depth first in directory order,
// showing each match as its path below DIR.
TEST_F(OutputTest, FindRecursiveSearchesTheTree) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "-p", "s.dat~UI_HELP~sub~deeper"});
  PutBytes("s.dat~UI_HELP~sub~deeper~bee", {'1'});
  PutBytes("s.dat~UI_HELP~bar", {'2'});
  EXPECT_EQ(Ok({"find", "-r", "s.dat", "b*"}), "s.dat~UI_HELP~sub~deeper~bee\ns.dat~UI_HELP~bar\n");
  EXPECT_EQ(Ok({"find", "-r", "s.dat~UI_HELP", "*e*"}), "s.dat~UI_HELP~sub~deeper\ns.dat~UI_HELP~sub~deeper~bee\n");
  EXPECT_EQ(Ok({"find", "s.dat~UI_HELP", "b*"}), "s.dat~UI_HELP~bar\n");  // one directory without -r
  EXPECT_EQ(Ok({"find", "-r", "--json", "s.dat~UI_HELP~sub", "bee"}),
            "{\"file\":\"s.dat\",\"path\":\"~UI_HELP~sub\",\"pattern\":\"bee\",\"matches\":[{\"name\":\"bee\","
            "\"path\":\"deeper~bee\",\"objectId\":0,\"inode\":7}]}\n");
}

// stat takes several operands: each in turn, a failure reported and the
// rest still shown; --json gives an array for several.
TEST_F(OutputTest, StatTakesSeveralOperands) {
  Sample();
  const std::string one = Ok({"stat", "s.dat~UI_HELP~one"});
  const std::string two = Ok({"stat", "s.dat~UI_HELP~two"});
  EXPECT_EQ(Ok({"stat", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two"}), one + "\n" + two);
  ProgramResult partly = Stow({"stat", "s.dat~NOPE", "s.dat~UI_HELP~two"});
  EXPECT_EQ(partly.exitStatus, 1);
  EXPECT_EQ(partly.standardOutput, two);
  EXPECT_EQ(partly.standardError, "stowtool stat: s.dat~NOPE: not found (error 2)\n");
  const std::string jsonOne = Ok({"stat", "--json", "s.dat~UI_HELP~one"});
  const std::string jsonTwo = Ok({"stat", "--json", "s.dat~UI_HELP~two"});
  EXPECT_EQ(Ok({"stat", "--json", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two"}),
            "[" + jsonOne.substr(0, jsonOne.size() - 1) + "," + jsonTwo.substr(0, jsonTwo.size() - 1) + "]\n");
}

// info shows the space left: the free blocks and the blocks the file can
// still grow by, 65,536 blocks of 256 bytes at most.
TEST_F(OutputTest, InfoShowsTheSpaceLeft) {
  Sample();
  const std::string info = Ok({"info", "s.dat"});
  auto figure = [&](const std::string& label) {
    const size_t at = info.find(label);
    EXPECT_NE(at, std::string::npos) << info;
    return std::stoull(info.substr(at + label.size()));
  };
  const uint64_t blocks = figure("blocks:         ");
  const uint64_t freeBlocks = figure("free blocks:    ");
  EXPECT_EQ(figure("space left:     "), (freeBlocks + 65536 - blocks) * 256);
  EXPECT_NE(Ok({"info", "--json", "s.dat"}).find("\"spaceLeft\":" + std::to_string((freeBlocks + 65536 - blocks) * 256)),
            std::string::npos);
}

// -v lists each entry copied, stored or removed; get -p gives each copy the
// entry's modified time.
TEST_F(OutputTest, VerboseAndPreservedTimes) {
  Sample();
  ASSERT_EQ(::mkdir(dir_.File("out").c_str(), 0755), 0);
  // Let the clock pass the second the objects were stored in, so that a copy
  // made now without -p would show another time.
  const time_t stored = std::time(nullptr);
  while (std::time(nullptr) < stored + 2) ::usleep(50000);
  EXPECT_EQ(Ok({"get", "-pv", "s.dat~UI_HELP~*", "out"}), "s.dat~UI_HELP~one -> out/one\ns.dat~UI_HELP~two -> out/two\n");
  const std::string stat = Ok({"stat", "--json", "s.dat~UI_HELP~two"});
  struct stat info;
  ASSERT_EQ(::stat(dir_.File("out/two").c_str(), &info), 0);
  char when[32];
  const time_t modified = info.st_mtime;
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&modified));
  EXPECT_NE(stat.find(std::string("\"modified\":\"") + when + "\""), std::string::npos) << stat << when;
  EXPECT_LE(modified, stored);

  EXPECT_EQ(Ok({"put", "-v", "out/one", "out/two", "s.dat~UI_ICON"}),
            "out/one -> s.dat~UI_ICON~one\nout/two -> s.dat~UI_ICON~two\n");
  EXPECT_EQ(Ok({"rm", "-rv", "s.dat~UI_ICON"}),
            "removed s.dat~UI_ICON~FACE\nremoved s.dat~UI_ICON~one\nremoved s.dat~UI_ICON~two\nremoved s.dat~UI_ICON\n");
}

// cp takes several sources into a directory, and copies between storage
// files; the target's file is saved once, all or nothing.
TEST_F(OutputTest, CpSeveralSourcesAndBetweenStorages) {
  Sample();
  Ok({"new", "t.dat"});
  Ok({"cp", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two", "t.dat~UI_HELP"});
  Ok({"cp", "s.dat~UI_ICON~F*", "t.dat"});
  Ok({"cp", "s.dat~UI_HELP~two", "t.dat~UI_ICON~renamed"});
  EXPECT_EQ(Ok({"ls", "t.dat~UI_HELP", "t.dat~UI_ICON"}), "t.dat~UI_HELP:\none\ntwo\n\nt.dat~UI_ICON:\nrenamed\n");
  EXPECT_EQ(Ok({"cat", "t.dat~UI_HELP~one", "t.dat~UI_HELP~two", "t.dat~FACE"}),
            Ok({"cat", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two", "s.dat~UI_ICON~FACE"}));

  const std::string before = Bytes("t.dat");
  ProgramResult taken = Stow({"cp", "s.dat~UI_HELP~two", "s.dat~UI_HELP~one", "t.dat~UI_HELP"});
  EXPECT_EQ(taken.exitStatus, 1);
  EXPECT_EQ(taken.standardError, "stowtool cp: t.dat~UI_HELP~two: exists (-f replaces it, -n keeps it) (error 17)\n");
  ProgramResult notDirectory = Stow({"cp", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two", "t.dat~UI_ICON~renamed"});
  EXPECT_EQ(notDirectory.exitStatus, 1);
  EXPECT_TRUE(Bytes("t.dat") == before);
  ExpectConsistent("t.dat");
  ExpectConsistent("s.dat");
}

// One rule wherever something could be replaced, inside a storage (put,
// import, cp, mv, mv into another storage) and on the host (get, png, ico):
// what exists is kept and reported (error 17), -n keeps it quietly, -f
// replaces it; -f and -n together are a usage error.
TEST_F(OutputTest, ReplacingFollowsOneRuleEverywhere) {
  Sample();
  Ok({"new", "t.dat"});
  test_support::WriteIcon(dir_.File("face.ico"), KnownIcon());
  test_support::WriteFileBytes(dir_.File("one"), {'N'});
  test_support::WriteFileBytes(dir_.File("host.out"), {'h'});
  struct Case {
    std::vector<std::string> arguments;  // without -f or -n; the last operand is in the way
    std::string inTheWay;                // as the message names it
    std::string check;                   // an address whose bytes tell kept from replaced, or a host file
    std::string replaced;                // its bytes after -f
  };
  const std::string hostKept = "h";
  const std::vector<Case> cases = {
      {{"put", "one", "s.dat~UI_HELP"}, "s.dat~UI_HELP~one", "s.dat~UI_HELP~one", "N"},
      {{"cp", "s.dat~UI_HELP~two", "s.dat~UI_HELP~one"}, "s.dat~UI_HELP~one", "s.dat~UI_HELP~one", "22"},
      {{"mv", "s.dat~UI_HELP~two", "one"}, "s.dat~UI_HELP~one", "s.dat~UI_HELP~one", "22"},
      {{"import", "s.dat~UI_HELP", "face.ico"}, "s.dat~UI_HELP~FACE", "", ""},
      {{"mv", "s.dat~UI_HELP~one", "t.dat~UI_HELP"}, "t.dat~UI_HELP~one", "t.dat~UI_HELP~one", "1"},
      {{"get", "s.dat~UI_HELP~one", "host.out"}, "host.out", "host.out", "1"},
      {{"png", "s.dat~UI_ICON~FACE", "host.out"}, "host.out", "", ""},
      {{"ico", "s.dat~UI_ICON~FACE", "host.out"}, "host.out", "", ""},
  };
  auto content = [&](const std::string& where) {
    return where.find('~') != std::string::npos ? Ok({"cat", where}) : Bytes(where);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    // Restore what each case starts from: one "1", two "22", FACE in UI_HELP, t.dat~UI_HELP~one "x".
    test_support::WriteFileBytes(dir_.File("b1"), {'1'});
    test_support::WriteFileBytes(dir_.File("b2"), {'2', '2'});
    test_support::WriteFileBytes(dir_.File("bx"), {'x'});
    Ok({"put", "-f", "b1", "s.dat~UI_HELP~one"});
    Ok({"put", "-f", "b2", "s.dat~UI_HELP~two"});
    Ok({"put", "-f", "bx", "t.dat~UI_HELP~one"});
    Ok({"import", "-f", "s.dat~UI_HELP", "face.ico"});
    test_support::WriteFileBytes(dir_.File("host.out"), {'h'});
    const std::string s = Bytes("s.dat");
    const std::string t = Bytes("t.dat");
    const std::string before = c.check.empty() ? "" : content(c.check);

    ProgramResult refused = Stow(c.arguments);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, "stowtool " + c.arguments[0] + ": " + c.inTheWay +
                                         ": exists (-f replaces it, -n keeps it) (error 17)\n");
    if (c.arguments[0] != "import") {  // import's -n is a rule of its own
      std::vector<std::string> keep = c.arguments;
      keep.insert(keep.begin() + 1, "-n");
      Ok(keep);
      std::vector<std::string> both = c.arguments;
      both.insert(both.begin() + 1, "-fn");
      EXPECT_EQ(Stow(both).exitStatus, 2);
    }
    EXPECT_TRUE(Bytes("s.dat") == s);  // nothing kept is saved
    EXPECT_TRUE(Bytes("t.dat") == t);
    EXPECT_EQ(Bytes("host.out"), hostKept);

    std::vector<std::string> force = c.arguments;
    force.insert(force.begin() + 1, "-f");
    Ok(force);
    if (!c.check.empty()) {
      EXPECT_NE(content(c.check), before);
      EXPECT_EQ(content(c.check), c.replaced);
    }
    if (c.check == "host.out" || c.arguments[0] == "png" || c.arguments[0] == "ico") {
      EXPECT_NE(Bytes("host.out"), hostKept);
    }
  }
  ExpectConsistent("s.dat");
  ExpectConsistent("t.dat");
}

// Host files of get appear under their names only when complete: a run
// killed while writing (here by the file size limit) leaves no file under a
// real name, and get -n resumes it.
TEST_F(OutputTest, AnInterruptedGetLeavesNoPartialFileAndResumes) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "s.dat~T"});
  PutBytes("s.dat~T~a", {'a'});
  PutBytes("s.dat~T~big", test_support::Pattern(8192, 4));
  PutBytes("s.dat~T~c", {'c'});
  ProgramResult killed = Shell("ulimit -f 2; exec \"$S\" get -r s.dat~T out");
  EXPECT_NE(killed.exitStatus, 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("out")))
    names.push_back(entry.path().filename());
  EXPECT_EQ(std::count(names.begin(), names.end(), "big"), 0);  // never under its name half-written
  EXPECT_EQ(std::count(names.begin(), names.end(), "a"), 1);
  test_support::WriteFileBytes(dir_.File("out/a"), {'A'});  // what is there is kept by -n
  Ok({"get", "-r", "-n", "s.dat~T", "out"});
  EXPECT_EQ(Bytes("out/a"), "A");
  EXPECT_EQ(Bytes("out/big"), Text(test_support::Pattern(8192, 4)));
  EXPECT_EQ(Bytes("out/c"), "c");
}

// Binary output to a terminal is refused, as gzip does; cat stays as it is.
TEST_F(OutputTest, PictureBytesAreNotWrittenToATerminal) {
  Sample();
  for (const std::string verb : {"png", "ico"}) {
    SCOPED_TRACE(verb);
    ProgramResult result = test_support::RunProgram(
        "/usr/bin/script", {"-qec", "'" STOWTOOL_BINARY "' " + verb + " s.dat~UI_ICON~FACE -", "/dev/null"},
        dir_.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardOutput.find("stowtool " + verb +
                                         ": standard output: is a terminal; " + (verb == "png" ? "PNG" : "icon") +
                                         " bytes are not written to one (redirect it, or give a file name) "
                                         "(error 22)"),
              std::string::npos)
        << result.standardOutput;
  }
  ProgramResult cat = test_support::RunProgram(
      "/usr/bin/script", {"-qec", "'" STOWTOOL_BINARY "' cat s.dat~UI_HELP~two", "/dev/null"}, dir_.path());
  EXPECT_EQ(cat.exitStatus, 0);
  EXPECT_NE(cat.standardOutput.find("22"), std::string::npos);
}

// mv takes several entries into an existing directory, in one save.
TEST_F(OutputTest, MvSeveralEntriesIntoADirectory) {
  Sample();
  Ok({"mkdir", "s.dat~D"});
  Ok({"mv", "s.dat~UI_HELP~one", "s.dat~UI_HELP~two", "s.dat~D"});
  EXPECT_EQ(Ok({"ls", "s.dat~D", "s.dat~UI_HELP"}), "s.dat~D:\none\ntwo\n\ns.dat~UI_HELP:\n");
  const std::string before = Bytes("s.dat");
  ProgramResult notDirectory = Stow({"mv", "s.dat~D~one", "s.dat~D~two", "s.dat~UI_ICON~FACE"});
  EXPECT_EQ(notDirectory.exitStatus, 1);
  EXPECT_EQ(notDirectory.standardError, "stowtool mv: s.dat~UI_ICON~FACE: not a directory (error 20)\n");
  ProgramResult partly = Stow({"mv", "s.dat~D~one", "s.dat~D~nope", "s.dat~UI_HELP"});
  EXPECT_EQ(partly.exitStatus, 1);
  EXPECT_EQ(partly.standardError, "stowtool mv: s.dat~D~nope: not found (error 2)\n");
  EXPECT_TRUE(Bytes("s.dat") == before);
  ExpectConsistent("s.dat");
}

}  // namespace

#endif
