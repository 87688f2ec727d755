// The stowtool command as a user runs it, on storages made by pixstow, by
// stowtool itself and (for names no command makes) by the library: listings,
// object round trips, renames, links, removal, PNG output decoded with
// libpng, refusals of unsafe names, usage errors, and files left untouched
// by reading verbs and by failed changes.
//
// (Longer than 600 lines: the command is tested as a user runs it, verb family by verb family, with
// one fixture and its helpers.)
#include <gtest/gtest.h>

#ifdef STOWTOOL_BINARY

#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "image/icon_decode.hpp"

namespace {

using test_support::IconPicture;
using test_support::ProgramResult;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;
using test_support::Text;
using test_support::Pattern;
using test_support::ImageObject;
using test_support::KnownIcon;
using test_support::ExpectedIndices;
using StowtoolTest = test_support::StowtoolFixture;

// Names in a host folder, sorted so that a comparison does not depend on the order the file system
// returns them; used for subfolders, where the fixture's own listing does not reach.
std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What DecodePng reads back from a PNG file: its size, its colour type, its palette (left empty
// when the file has no PLTE chunk) and one palette index per pixel.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int colorType = 0;
  std::vector<png_color> palette;
  std::vector<uint8_t> indices;  // one byte per pixel, rows from the top
};

// Reads the header, keeps the palette, then reads every pixel row. It must run under DecodeInto's
// setjmp, because libpng reports any read error by jumping back there rather than by returning.
void ReadPngRows(png_structp png, png_infop info, DecodedPng& out) {
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.colorType = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int count = 0;
  // png_get_PLTE returns nonzero only when a palette chunk was read. The pointer it gives belongs
  // to libpng, so the colours are copied out before the read struct is destroyed.
  if (png_get_PLTE(png, info, &palette, &count) != 0) out.palette.assign(palette, palette + count);
  // Packing has to be asked for before png_read_update_info. For example, a 16-colour image stores
  // 4-bit indices, two to a byte; without packing a row of 32 pixels would be 16 bytes instead of
  // the 32 that the row pointers below expect.
  png_set_packing(png);  // indices below 8 bits come out one a byte
  png_read_update_info(png, info);
  // Converting to size_t before multiplying keeps width × height from being worked out in 32 bits.
  out.indices.resize(size_t{out.width} * out.height);
  std::vector<png_bytep> rows(out.height);
  // Each row pointer points into the one flat buffer, row y starting at y × width. After
  // png_read_image the indices therefore lie top row first, with no padding between rows.
  for (uint32_t y = 0; y < out.height; ++y) rows[y] = out.indices.data() + size_t{y} * out.width;
  png_read_image(png, rows.data());
  // Reading the end chunks as well makes libpng go through the rest of the file.
  png_read_end(png, nullptr);
}

// Returns false when libpng cannot set up its structs or signals an error while reading. `out` may
// then hold part of an image, which DecodePng throws away.
bool DecodeInto(FILE* file, DecodedPng& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // info stays null both when png could not be made and when info itself could not be made, so the
  // single test below covers both failures.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // libpng longjmps here on any error in the reads below. Both structs are then freed and the
  // failure is returned, instead of the test process aborting.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  ReadPngRows(png, info, out);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Empty when the file cannot be opened or cannot be read as a PNG, so callers ASSERT on has_value
// before they look at any pixels.
std::optional<DecodedPng> DecodePng(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  DecodedPng out;
  bool ok = DecodeInto(file, out);
  // The file is closed on both paths, before the result is looked at.
  std::fclose(file);
  if (!ok) return std::nullopt;
  return out;
}

// ------------------------------------------------------------------ new, listings

TEST_F(StowtoolTest, NewMakesTheStandardDirectoriesByteForByte) {
  Ok({"new", "s.dat"});
  // The file is parsed by the test's own reader rather than by the library, so the comparison
  // checks the bytes that the format lays down.
  test_support::StorageReader reader = test_support::StorageReader::FromFile(dir_.File("s.dat"));
  test_support::HeaderFields header = reader.Header();

  // The expected file, built from the format with the file's own times: the
  // root, then each directory's inode and first block in the order made.
  test_support::StorageImage expected =
      test_support::StorageImage::NewStorage(header.createdTime, reader.Inode(0)->createdTime);
  // The four standard directories in the order new makes them. Directory n gets inode n, so
  // names[n - 1] is the name of inode n.
  const char* names[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};
  std::vector<test_support::EntryFields> root = test_support::DotEntries(0, 0);
  // Each directory holds only "." (itself) and ".." (the root, inode 0), and takes one new block
  // from AppendContent.
  for (uint32_t n = 1; n <= 4; ++n) {
    test_support::InodeFields made = expected.AppendContent(
        test_support::EncodeEntries(test_support::DotEntries(n, 0)));
    const test_support::InodeFields actual = *reader.Inode(n);
    // Times cannot be predicted, so the expected inode takes them from the file. Every other field
    // must still match.
    made.createdTime = actual.createdTime;
    made.modifiedTime = actual.modifiedTime;
    made.links = 0x8002;
    expected.SetInode(n, made);
    // The root lists each directory in the order it was made, after the root's own two dot
    // entries.
    root.push_back({n, 0, 0, 0, names[n - 1]});
  }
  test_support::InodeFields rootInode = expected.GetInode(0);
  // The root's size follows from its entries. "." and ".." take 23 bytes. Each short entry takes
  // 10 bytes plus its name, here 20 + 19 + 17 + 17, which gives the 96 checked below.
  rootInode.size = static_cast<uint32_t>(test_support::EncodeEntries(root).size());
  rootInode.links = 0x8006;
  rootInode.modifiedTime = reader.Inode(0)->modifiedTime;
  expected.SetInode(0, rootInode);
  std::vector<uint8_t> rootBytes = test_support::EncodeEntries(root);
  // Block 5 receives the root's listing. The whole-file comparison below fails if the listing lies
  // in any other block.
  std::copy(rootBytes.begin(), rootBytes.end(), expected.Block(5));
  // Inodes 0 to 4 are in use, so the first free inode is 5.
  expected.header.freeInodeHead = 5;
  expected.header.modifiedTime = header.modifiedTime;
  // A whole-file comparison: any stray byte, such as a wrong header field or unwritten padding,
  // fails it.
  EXPECT_EQ(expected.Bytes(), reader.bytes());
  EXPECT_EQ(rootInode.size, 96u);

  // An existing file is never replaced.
  const std::string before = Bytes("s.dat");
  // A second new on the same name must fail with status 1 and leave the file's bytes as they were.
  ProgramResult again = Stow({"new", "s.dat"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.standardError, "stowtool new: s.dat: file exists (error 17)\n");
  EXPECT_EQ(Bytes("s.dat"), before);
}

TEST_F(StowtoolTest, ListingsOfAStorageThatPixstowWrote) {
  // pixstow writes FOLDER first. Then put adds readme with object ID 7, so readme takes the next
  // inode, 6.
  PixstowStorage("icons.dat", "FOLDER", KnownIcon());
  PutBytes("icons.dat~UI_HELP~readme", {'h', 'i'}, {"--id", "7"});

  EXPECT_EQ(Ok({"ls", "icons.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  EXPECT_EQ(Ok({"ls", "-a", "icons.dat~UI_ICON"}), ".\n..\nFOLDER\n");
  EXPECT_EQ(Ok({"ls", "icons.dat~UI_ICON~"}), "FOLDER\n");  // a trailing '~' ends the path
  EXPECT_EQ(Ok({"tree", "icons.dat"}),
            "icons.dat\n"
            "|-- UIW_WINDOW/\n"
            "|-- UI_BITMAP/\n"
            "|-- UI_ICON/\n"
            "|   `-- FOLDER\n"
            "`-- UI_HELP/\n"
            "    `-- readme\n");
  EXPECT_EQ(Ok({"tree", "icons.dat~UI_ICON"}), "icons.dat~UI_ICON/\n`-- FOLDER\n");

  // -l: type, size, object ID, inode, links, modified time, name.
  std::string longForm = Ok({"ls", "-l", "icons.dat~UI_HELP"});
  // The first line of -l output is the fixed column header.
  EXPECT_EQ(longForm.substr(0, longForm.find('\n') + 1),
            "T       SIZE    ID  INODE LINKS  MODIFIED              NAME\n");
  std::string line = longForm.substr(longForm.find('\n') + 1);
  // The columns have fixed widths: type "-" for an object, size 2, ID 7, inode 6 (FOLDER took 5),
  // links 1. The first 33 characters end just before the time.
  EXPECT_EQ(line.substr(0, 33), "-          2     7      6     1  ");
  // 62 characters in all: 33 of columns, a 20-character ISO time, two spaces and "readme\n".
  EXPECT_EQ(line.size(), 33u + 20u + 2u + 7u);  // ISO time, two spaces, "readme\n"
  // Character 37 is the dash after the four-digit year, which shows that the time starts at column
  // 33.
  EXPECT_EQ(line.substr(33 + 4, 1), "-");
  // From character 52 on come the closing 'Z' of the time, the two spaces and the name.
  EXPECT_EQ(line.substr(33 + 19), "Z  readme\n");

  std::string json = Ok({"ls", "--json", "icons.dat~UI_ICON"});
  EXPECT_NE(json.find("\"path\":\"~UI_ICON\""), std::string::npos) << json;
  // 1028 is 4 + 32 × 32, the size of an image object 32 pixels square, which matches the "4 + w x
  // h" rule in the png test's message.
  EXPECT_NE(json.find("{\"name\":\"FOLDER\",\"type\":\"object\",\"objectId\":0,\"inode\":5,\"size\":1028,"
                      "\"links\":1,"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.back(), '\n');
  // Without -a, the JSON listing leaves out the directory's own "." and ".." entries.
  EXPECT_EQ(json.find("\"name\":\".\""), std::string::npos);

  std::string stat = Ok({"stat", "icons.dat~UI_ICON~FOLDER"});
  EXPECT_NE(stat.find("type:        object\nsize:        1028 bytes\nobject ID:   0\ninode:       5\n"
                      "links:       1\n"),
            std::string::npos)
      << stat;
  std::string statJson = Ok({"stat", "--json", "icons.dat~UI_ICON"});
  // UI_ICON's size of 39 is the 23 bytes of its dot entries plus 16 for the FOLDER entry (10 bytes
  // and a six-byte name).
  EXPECT_NE(statJson.find("\"type\":\"directory\",\"size\":39,\"objectId\":0,\"inode\":3,\"links\":2"),
            std::string::npos)
      << statJson;

  // info: the figures of the file as it lies on disk.
  const size_t fileSize = ReadFileBytes(dir_.File("icons.dat")).size();
  std::string info = Ok({"info", "icons.dat"});
  EXPECT_NE(info.find("format version: 3.1\n"), std::string::npos) << info;
  // Blocks are 256 bytes and the file has no free blocks, so the block count is the file size
  // divided by 256.
  EXPECT_NE(info.find("file size:      " + std::to_string(fileSize) + " bytes\nblocks:         " +
                      std::to_string(fileSize / 256) + "\nfree blocks:    0\n"),
            std::string::npos)
      << info;
  // Seven inodes are in use: the root, four directories, FOLDER and readme. With 9 free, the file
  // has 16 inodes.
  EXPECT_NE(info.find("inodes in use:  7\ninodes free:    9\n"), std::string::npos) << info;
  EXPECT_NE(info.find("open count:     2\n"), std::string::npos) << info;
  std::string infoJson = Ok({"info", "--json", "icons.dat"});
  EXPECT_NE(infoJson.find("\"blocks\":" + std::to_string(fileSize / 256) + ",\"freeBlocks\":0"),
            std::string::npos)
      << infoJson;
}

TEST_F(StowtoolTest, ReadsAFileBuiltFromTheFormatWithLongFormEntries) {
  // Built without the library: the root lists an object in the long entry
  // form (0xFFFF, then 32 bits) and one in the short form.
  test_support::StorageImage image = test_support::StorageImage::NewStorage(1700000000, 1700000001);
  // 300 bytes of the test pattern, and a 2 × 1 image whose indices are 9 and 12.
  const std::vector<uint8_t> first = Pattern(300, 21);
  const std::vector<uint8_t> second = ImageObject(2, 1, {9, 12});
  test_support::InodeFields one = image.AppendContent(first);
  // Inodes are filled in by hand. Fixed link counts and times make the -l listing below exact.
  one.links = 1;
  one.createdTime = one.modifiedTime = 1700000002;
  image.SetInode(1, one);
  test_support::InodeFields two = image.AppendContent(second);
  two.links = 1;
  two.createdTime = two.modifiedTime = 1700000003;
  image.SetInode(2, two);
  std::vector<test_support::EntryFields> entries = test_support::DotEntries(0, 0);
  // The trailing true asks for the long entry form. 41 and 42 are the object IDs that -l lists.
  entries.push_back({1, 41, 0, 0, "LONG", true});
  entries.push_back({2, 42, 0, 0, "SHORT"});
  const std::vector<uint8_t> content = test_support::EncodeEntries(entries);
  // 23 bytes for the dots, 18 for LONG (10 + 4 name bytes + 4 more for the long form) and 15 for
  // SHORT (10 + 5).
  ASSERT_EQ(content.size(), 23u + 18u + 15u);
  std::copy(content.begin(), content.end(), image.Block(5));
  test_support::InodeFields root = image.GetInode(0);
  root.size = static_cast<uint32_t>(content.size());
  image.SetInode(0, root);
  // Inodes 0, 1 and 2 are in use, so the free list starts at 3.
  image.header.freeInodeHead = 3;
  image.WriteTo(dir_.File("built.dat"));

  EXPECT_EQ(Ok({"ls", "built.dat"}), "LONG\nSHORT\n");
  // The times are the stamps set on inodes 1 and 2 above, printed in ISO form in UTC.
  EXPECT_EQ(Ok({"ls", "-l", "built.dat"}),
            "T       SIZE    ID  INODE LINKS  MODIFIED              NAME\n"
            "-        300    41      1     1  2023-11-14T22:13:22Z  LONG\n"
            "-          6    42      2     1  2023-11-14T22:13:23Z  SHORT\n");
  EXPECT_EQ(Ok({"cat", "built.dat~LONG"}), Text(first));
  EXPECT_EQ(Ok({"find", "--id", "41", "built.dat"}), "built.dat~LONG\n");
  // The header's created and modified times are the two arguments given to NewStorage.
  EXPECT_NE(Ok({"info", "built.dat"}).find("created:        2023-11-14T22:13:20Z\n"
                                         "modified:       2023-11-14T22:13:21Z\nopen count:     1\n"),
            std::string::npos);
  // SHORT is written as a PNG and decoded again; its two pixels must come back as the stored
  // indices.
  Ok({"png", "built.dat~SHORT", "short.png"});
  std::optional<DecodedPng> png = DecodePng(dir_.File("short.png"));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->indices, (std::vector<uint8_t>{9, 12}));
  ExpectConsistent("built.dat");
}

TEST_F(StowtoolTest, FindSearchesOneDirectoryByPatternAndById) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~ALPHA", {1}, {"--id", "3"});
  PutBytes("s.dat~UI_ICON~BETA", {2}, {"--id", "4"});
  // ALTO reuses ID 3, so a search by ID finds two names.
  PutBytes("s.dat~UI_ICON~ALTO", {3}, {"--id", "3"});
  EXPECT_EQ(Ok({"find", "s.dat~UI_ICON", "AL*"}), "s.dat~UI_ICON~ALPHA\ns.dat~UI_ICON~ALTO\n");
  EXPECT_EQ(Ok({"find", "s.dat~UI_ICON", "?E*"}), "s.dat~UI_ICON~BETA\n");
  EXPECT_EQ(Ok({"find", "s.dat~UI_ICON", "*"}),
            "s.dat~UI_ICON~.\ns.dat~UI_ICON~..\ns.dat~UI_ICON~ALPHA\ns.dat~UI_ICON~BETA\ns.dat~UI_ICON~ALTO\n");  // as the library searches
  EXPECT_EQ(Ok({"find", "--id", "3", "s.dat~UI_ICON"}), "s.dat~UI_ICON~ALPHA\ns.dat~UI_ICON~ALTO\n");
  EXPECT_EQ(Ok({"find", "--id=4", "s.dat~UI_ICON"}), "s.dat~UI_ICON~BETA\n");
  EXPECT_EQ(Ok({"find", "s.dat~UI_ICON", "alpha"}), "");  // case matters
  std::string json = Ok({"find", "--json", "--id", "3", "s.dat~UI_ICON"});
  // The inodes follow creation order: ALPHA 5, BETA 6, ALTO 7.
  EXPECT_NE(json.find("\"id\":3,\"matches\":[{\"name\":\"ALPHA\",\"objectId\":3,\"inode\":5},"
                      "{\"name\":\"ALTO\",\"objectId\":3,\"inode\":7}]"),
            std::string::npos)
      << json;
  // find needs a directory. On an object it fails with status 1 and error 20.
  ProgramResult onObject = Stow({"find", "s.dat~UI_ICON~BETA", "*"});
  EXPECT_EQ(onObject.exitStatus, 1);
  EXPECT_EQ(onObject.standardError, "stowtool find: s.dat~UI_ICON~BETA: not a directory (error 20)\n");
}

// ------------------------------------------------------------------ objects

TEST_F(StowtoolTest, PutCatGetRoundTripsAtTheBlockMapBoundaries) {
  Ok({"new", "s.dat"});
  // 0 and 1 byte; 5,377 needs the single-indirect block; 40,000 the double one.
  const std::vector<size_t> sizes = {0, 1, 5377, 40000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // A seed that differs with the size, so the objects' contents differ and a mix-up between them
    // shows.
    const std::vector<uint8_t> content = Pattern(size, static_cast<uint32_t>(size) + 1);
    const std::string name = "OBJ" + std::to_string(size);
    PutBytes("s.dat~UI_BITMAP~" + name, content);
    EXPECT_EQ(Ok({"cat", "s.dat~UI_BITMAP~" + name}), Text(content));
    // With no target, get writes to the object's own name in the current folder.
    Ok({"get", "s.dat~UI_BITMAP~" + name});  // to its own name in the folder
    EXPECT_EQ(Bytes(name), Text(content));
    Ok({"get", "s.dat~UI_BITMAP~" + name, "copy.bin"});
    EXPECT_EQ(Bytes("copy.bin"), Text(content));
    ::unlink(dir_.File("copy.bin").c_str());
    // stat gives the exact byte count, 0 included.
    EXPECT_NE(Ok({"stat", "s.dat~UI_BITMAP~" + name}).find("size:        " + std::to_string(size) + " bytes\n"),
              std::string::npos);
  }
  // The largest object: its last byte lies in logical block 16,532.
  const std::vector<uint8_t> largest = Pattern(4232448, 5);
  PutBytes("s.dat~UI_BITMAP~MAX", largest);
  EXPECT_EQ(Ok({"cat", "s.dat~UI_BITMAP~MAX"}), Text(largest));
  // The largest object is removed again so that its blocks are free for the steps below.
  Ok({"rm", "s.dat~UI_BITMAP~MAX"});

  // Standard input, and replacing an object keeps its ID unless --id says otherwise.
  const std::vector<uint8_t> fresh = Pattern(40000, 99);
  // The object is first replaced with ID 12, so that the -f replacement below is seen to keep that
  // ID.
  PutBytes("s.dat~UI_BITMAP~OBJ5377", {0}, {"--id", "12"});
  WriteFileBytes(dir_.File("stdin.bin"), fresh);
  // "-" reads the object's bytes from standard input. -f is needed because OBJ5377 already exists.
  ProgramResult fromInput = StowFrom("stdin.bin", {"put", "-f", "s.dat~UI_BITMAP~OBJ5377", "-"});
  EXPECT_EQ(fromInput.exitStatus, 0) << fromInput.standardError;
  EXPECT_EQ(Ok({"cat", "s.dat~UI_BITMAP~OBJ5377"}), Text(fresh));
  EXPECT_EQ(Ok({"find", "--id", "12", "s.dat~UI_BITMAP"}), "s.dat~UI_BITMAP~OBJ5377\n");
  // The host file is required: without it nothing is read and nothing changes.
  const std::string before = Bytes("s.dat");
  // Leaving out the host file is a usage error (status 2), even though input is waiting on
  // standard input.
  ProgramResult withoutOperand = StowFrom("stdin.bin", {"put", "s.dat~UI_BITMAP~OBJ1"});
  EXPECT_EQ(withoutOperand.exitStatus, 2);
  EXPECT_EQ(withoutOperand.standardError, "stowtool put: missing operand (see 'stowtool put --help')\n");
  EXPECT_EQ(Bytes("s.dat"), before);
  ExpectConsistent("s.dat");

  // Objects written by pixstow read back as it stored them.
  PixstowStorage("icons.dat", "FOLDER", KnownIcon());
  const std::vector<uint8_t> expected = ImageObject(32, 32, ExpectedIndices(KnownIcon()));
  EXPECT_EQ(Ok({"cat", "icons.dat~UI_ICON~FOLDER"}), Text(expected));
}

TEST_F(StowtoolTest, GetRecursiveCopiesATreeAndNeverOverwritesOrFollows) {
  Ok({"new", "s.dat"});
  Ok({"mkdir", "s.dat~UI_HELP~deep"});
  PutBytes("s.dat~UI_HELP~deep~leaf", Pattern(700, 1));
  PutBytes("s.dat~UI_HELP~top", Pattern(3, 2));
  // out does not exist yet; get -r makes it and copies the tree into it.
  Ok({"get", "-r", "s.dat~UI_HELP", "out"});
  EXPECT_EQ(Bytes("out/deep/leaf"), Text(Pattern(700, 1)));
  EXPECT_EQ(Bytes("out/top"), Text(Pattern(3, 2)));
  // With no target, the tree lands in a folder named after the file's stem, here s.
  Ok({"get", "-r", "s.dat"});  // the whole storage, into a folder named after the file
  EXPECT_EQ(Bytes("s/UI_HELP/deep/leaf"), Text(Pattern(700, 1)));
  EXPECT_TRUE(test_support::FileExists(dir_.File("s/UIW_WINDOW")));

  // A directory without -r is refused; existing files and symbolic links in
  // the target are left alone, and the target of a link is not written.
  ProgramResult noR = Stow({"get", "s.dat~UI_HELP", "x"});
  EXPECT_EQ(noR.exitStatus, 1);
  EXPECT_FALSE(test_support::FileExists(dir_.File("x")));
  ASSERT_EQ(::mkdir(dir_.File("again").c_str(), 0755), 0);
  // again/top is a dangling link to ../victim. Writing through it would create victim beside
  // s.dat.
  ASSERT_EQ(::symlink("../victim", dir_.File("again/top").c_str()), 0);
  ProgramResult linked = Stow({"get", "-r", "s.dat~UI_HELP", "again"});
  EXPECT_EQ(linked.exitStatus, 1);
  // The link counts as an existing name: it is refused with 17, and victim is never made.
  EXPECT_EQ(linked.standardError, "stowtool get: again/top: exists (-f replaces it, -n keeps it) (error 17)\n");
  EXPECT_FALSE(test_support::FileExists(dir_.File("victim")));
  EXPECT_EQ(Bytes("again/deep/leaf"), Text(Pattern(700, 1)));  // the rest is copied
  // out/deep exists, so top lands inside it as out/deep/top.
  Ok({"get", "s.dat~UI_HELP~top", "out/deep"});  // into a folder, under its own name
  EXPECT_EQ(Bytes("out/deep/top"), Text(Pattern(3, 2)));
  // The target file exists. Without -f, get refuses, and the file keeps its contents.
  ProgramResult existing = Stow({"get", "s.dat~UI_HELP~top", "out/deep/leaf"});
  EXPECT_EQ(existing.exitStatus, 1);
  EXPECT_EQ(Bytes("out/deep/leaf"), Text(Pattern(700, 1)));
}

// Entries that no command makes: names unsafe on the host, and a directory
// entry leading back to the root.
void AddRawEntries(const std::string& path) {
  // Opens the file through the library in write mode. An error of 0 means it opened.
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
  ASSERT_EQ(storage.error, 0);
  InodeNumber good = 0;
  {
    // An ordinary object whose inode the raw entries below reuse.
    UI_STORAGE_ITEM item(&storage, "~UI_ICON~good", 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    ASSERT_EQ(item.WriteBytes("fine", 4), 4);
    // The inode number is read while the item is still open.
    good = item.Statistics()->inodeNumber;
  }
  {
    // The library accepts '/' in a stored name, although no host file can be named that way.
    UI_STORAGE_ITEM item(&storage, "~UI_ICON~a/b", 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    ASSERT_EQ(item.WriteBytes("evil", 4), 4);
  }
  {
    // The directory is opened as an item, so raw entry bytes can be appended to its content
    // without any name checks.
    UI_STORAGE_ITEM directory(&storage, "~UI_ICON", 0, ITEM_WRITE);
    ASSERT_EQ(directory.error, 0);
    // Four entries. One ".." points to inode 0 and follows the real dot entries. The other three
    // are names for good's inode: an empty name, a name holding a NUL byte, and a second ".".
    const std::vector<uint8_t> raw = test_support::EncodeEntries({
        {0, 0, 0, 0, ".."},  // the root again, under the parent's name
        {good, 0, 0, 0, ""},
        {good, 0, 0, 0, std::string("x\0y", 3)},
        {good, 0, 0, 0, "."},
    });
    // The position is set to the end, so the new entries follow the existing ones instead of
    // overwriting them.
    directory.position = static_cast<int32_t>(directory.Size());
    // WriteBytes takes a 16-bit length and returns the count written as a signed 16-bit value;
    // these few entries fit in either.
    ASSERT_EQ(directory.WriteBytes(raw.data(), static_cast<uint16_t>(raw.size())),
              static_cast<int16_t>(raw.size()));
  }
  // Saving writes the changes to the file.
  ASSERT_EQ(storage.SaveStorage(0), 0);
}

TEST_F(StowtoolTest, GetRefusesNamesThatAreUnsafeOnTheHost) {
  Ok({"new", "s.dat"});
  AddRawEntries(dir_.File("s.dat"));
  ASSERT_EQ(::mkdir(dir_.File("inner").c_str(), 0755), 0);
  // The test runs from inner and addresses the file as "../s.dat". A name that escaped the target
  // folder would land beside s.dat or further out, and the checks below rule that out.
  ProgramResult result = test_support::RunProgram(STOWTOOL_BINARY, {"get", "-r", "../s.dat~UI_ICON", "out"},
                                                  dir_.File("inner"));
  EXPECT_EQ(result.exitStatus, 1);
  // Each unsafe name is reported once, in directory order, with its bytes escaped (the NUL as
  // \x00), and the run ends with status 1.
  EXPECT_EQ(result.standardError,
            "stowtool get: ../s.dat~UI_ICON~a/b: name is not safe as a host file name; refused and skipped (error 22)\n"
            "stowtool get: ../s.dat~UI_ICON~..: name is not safe as a host file name; refused and skipped (error 22)\n"
            "stowtool get: ../s.dat~UI_ICON~: name is not safe as a host file name; refused and skipped (error 22)\n"
            "stowtool get: ../s.dat~UI_ICON~x\\x00y: name is not safe as a host file name; refused and "
            "skipped (error 22)\n"
            "stowtool get: ../s.dat~UI_ICON~.: name is not safe as a host file name; refused and skipped (error 22)\n");
  // Only the safe object was written, and only inside the target folder.
  EXPECT_EQ(Text(ReadFileBytes(dir_.File("inner/out/good"))), "fine");
  // Only inner and s.dat are here: nothing was written in the parent of the target folder.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"inner", "s.dat"}));
  EXPECT_EQ(ListFolder(dir_.File("inner")), (std::vector<std::string>{"out"}));
  EXPECT_EQ(ListFolder(dir_.File("inner/out")), (std::vector<std::string>{"good"}));

  // The listing shows every name, escaped; JSON keeps each byte.
  EXPECT_EQ(Ok({"ls", "-a", "s.dat~UI_ICON"}), ".\n..\ngood\na/b\n..\n\nx\\x00y\n.\n");
  std::string json = Ok({"ls", "--json", "-a", "s.dat~UI_ICON"});
  EXPECT_NE(json.find("\"name\":\"x\\u0000y\""), std::string::npos) << json;
  // The whole tree ends although an entry leads back to the root.
  ProgramResult tree = Stow({"tree", "s.dat"});
  EXPECT_EQ(tree.exitStatus, 0) << tree.standardError;  // "." and ".." are never walked
}

TEST_F(StowtoolTest, ADirectoryReachedTwiceIsShownOnceAndReported) {
  Ok({"new", "s.dat"});
  {
    UI_STORAGE storage(dir_.File("s.dat").c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    UI_STORAGE_ITEM directory(&storage, "~UI_ICON", 0, ITEM_WRITE);
    // An entry "up" in UI_ICON names inode 0, the root, so the root can be reached a second time
    // below itself.
    const std::vector<uint8_t> raw = test_support::EncodeEntries({{0, 0, 0, 0, "up"}});
    directory.position = static_cast<int32_t>(directory.Size());
    ASSERT_EQ(directory.WriteBytes(raw.data(), static_cast<uint16_t>(raw.size())),
              static_cast<int16_t>(raw.size()));
    ASSERT_EQ(directory.Close(), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  ProgramResult tree = Stow({"tree", "s.dat"});
  // tree prints up once as a directory without walking into it, reports it on standard error, and
  // exits 1.
  EXPECT_EQ(tree.exitStatus, 1);
  EXPECT_EQ(tree.standardOutput,
            "s.dat\n|-- UIW_WINDOW/\n|-- UI_BITMAP/\n|-- UI_ICON/\n|   `-- up/\n`-- UI_HELP/\n");
  EXPECT_EQ(tree.standardError,
            "stowtool tree: s.dat~UI_ICON~up: directory inode 0 is reached twice; shown once (run "
            "stowtool check) (error 40)\n");
  // get -r copies the rest of the tree but does not make copy/UI_ICON/up.
  ProgramResult get = Stow({"get", "-r", "s.dat", "copy"});
  EXPECT_EQ(get.exitStatus, 1);
  EXPECT_TRUE(test_support::FileExists(dir_.File("copy/UI_HELP")));
  EXPECT_FALSE(test_support::FileExists(dir_.File("copy/UI_ICON/up")));
  ProgramResult check = Stow({"check", "s.dat"});
  // check also counts the loop as a problem.
  EXPECT_EQ(check.exitStatus, 1) << check.standardOutput;
}

TEST_F(StowtoolTest, AHoleInAnObjectsBlockMapIsDamageNotContent) {
  // Free blocks first, so that the library would have one to hand out for
  // the hole; then an object of three blocks whose second one goes missing.
  Ok({"new", "s.dat"});
  // 2000 bytes are written and then removed, so that free blocks exist before X is stored.
  PutBytes("s.dat~UI_ICON~TMP", Pattern(2000, 8));
  Ok({"rm", "s.dat~UI_ICON~TMP"});
  // 600 bytes fill three blocks of 256, since 512 < 600 ≤ 768.
  PutBytes("s.dat~UI_ICON~X", std::vector<uint8_t>(600, 'A'));
  std::vector<uint8_t> bytes = ReadFileBytes(dir_.File("s.dat"));
  test_support::StorageReader reader(bytes);
  const std::optional<test_support::InodeFields> inode = reader.Inode(5);
  ASSERT_TRUE(inode.has_value());
  ASSERT_EQ(inode->size, 600u);
  // The test relies on X's second block entry being set, so that clearing it makes a hole.
  ASSERT_NE(inode->direct[1], 0);
  // This zeroes one 16-bit word in inode 5's 64-byte record, which starts at 5 × 64 in its
  // 256-byte inode block. The test's premise, stated above, is that this leaves the second of X's
  // three blocks missing.
  test_support::PutLe16(bytes, size_t{*reader.InodeBlock(5)} * 256 + 5 * 64 + 0x0C + 2, 0);
  WriteFileBytes(dir_.File("s.dat"), bytes);

  // cat fails with error 1008 and prints nothing, not even the first block.
  ProgramResult cat = Stow({"cat", "s.dat~UI_ICON~X"});
  EXPECT_EQ(cat.exitStatus, 1);
  EXPECT_EQ(cat.standardOutput, "");
  EXPECT_EQ(cat.standardError, "stowtool cat: s.dat~UI_ICON~X: storage file is damaged (error 1008)\n");
  ProgramResult get = Stow({"get", "s.dat~UI_ICON~X", "x.bin"});
  EXPECT_EQ(get.exitStatus, 1);
  // get makes no x.bin at all, not even a partial one.
  EXPECT_FALSE(test_support::FileExists(dir_.File("x.bin")));
  // The damaged file is left exactly as written.
  EXPECT_EQ(ReadFileBytes(dir_.File("s.dat")), bytes);
}

TEST_F(StowtoolTest, TreeStopsAtAThousandLevels) {
  Ok({"new", "s.dat"});
  {
    UI_STORAGE storage(dir_.File("s.dat").c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    // 1001 nested directories named D: each MakeDirectory is followed by ChangeCurrentDirectory,
    // which steps one level deeper.
    for (int level = 0; level < 1001; ++level) {
      ASSERT_EQ(storage.MakeDirectory("D"), 0) << level;
      ASSERT_EQ(storage.ChangeCurrentDirectory("D"), 0) << level;
    }
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  // The path reaches the first D through UI_HELP's "..", which is the root.
  ProgramResult tree = Stow({"tree", "s.dat~UI_HELP~..~D"});
  EXPECT_EQ(tree.exitStatus, 1);
  // The starting path plus 1000 more "~D": the path of the last D made.
  std::string deepest = "s.dat~UI_HELP~..~D";
  for (int level = 1; level < 1001; ++level) deepest += "~D";
  EXPECT_EQ(tree.standardError, "stowtool tree: " + deepest + ": more than 1000 directories deep; not shown (error 40)\n");
  EXPECT_EQ(std::count(tree.standardOutput.begin(), tree.standardOutput.end(), '\n'), 1001);
}

// ------------------------------------------------------------------ png

TEST_F(StowtoolTest, PngOfAnImageDecodesToTheStoredIndices) {
  const IconPicture picture = KnownIcon();
  PixstowStorage("icons.dat", "FOLDER", picture);
  // The per-pixel palette indices expected for the icon, in row order.
  const std::vector<uint8_t> indices = ExpectedIndices(picture);

  Ok({"png", "icons.dat~UI_ICON~FOLDER", "one.png"});
  std::optional<DecodedPng> one = DecodePng(dir_.File("one.png"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->width, 32u);
  EXPECT_EQ(one->height, 32u);
  EXPECT_EQ(one->colorType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(one->indices, indices);
  // The palette is the 16-colour ColorTable, written exactly.
  ASSERT_EQ(one->palette.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(one->palette[i].red, ColorTable[i].red) << i;
    EXPECT_EQ(one->palette[i].green, ColorTable[i].green) << i;
    EXPECT_EQ(one->palette[i].blue, ColorTable[i].blue) << i;
  }
  EXPECT_EQ(one->palette[15].red, 255);  // white
  EXPECT_EQ(one->palette[15].blue, 255);

  // --scale 3 turns 32 pixels into 96 on each side.
  Ok({"png", "--scale", "3", "icons.dat~UI_ICON~FOLDER", "big.png"});
  std::optional<DecodedPng> big = DecodePng(dir_.File("big.png"));
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->width, 96u);
  ASSERT_EQ(big->height, 96u);
  // Each output pixel (x, y) copies source pixel (x / 3, y / 3). For example, (95, 4) takes
  // indices[1 × 32 + 31].
  for (uint32_t y = 0; y < 96; ++y)
    for (uint32_t x = 0; x < 96; ++x)
      ASSERT_EQ(big->indices[y * 96 + x], indices[(y / 3) * 32 + x / 3]) << x << "," << y;

  // An object that is not an image writes nothing.
  PutBytes("icons.dat~UI_ICON~TEXT", {'a', 'b', 'c', 'd', 'e'});
  ProgramResult text = Stow({"png", "icons.dat~UI_ICON~TEXT", "text.png"});
  EXPECT_EQ(text.exitStatus, 1);
  // The figures come from the five bytes written. 'b' × 256 + 'a' = 98 × 256 + 97 = 25185, 'd' ×
  // 256 + 'c' = 25699, and 25185 × 25699 + 4 = 647229319, far more than the 5 bytes held.
  EXPECT_EQ(text.standardError,
            "stowtool png: icons.dat~UI_ICON~TEXT: not an image object: holds 5 bytes, not 4 + 25185 x "
            "25699 = 647229319 (error 22)\n");
  // Nothing is written, not even an empty file. Only the two earlier PNGs lie beside the storage.
  EXPECT_FALSE(test_support::FileExists(dir_.File("text.png")));
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"big.png", "icons.dat", "one.png"}));
}

TEST_F(StowtoolTest, PngOfADirectoryDrawsEveryImageInDirectoryOrder) {
  PixstowStorage("icons.dat", "FOLDER", KnownIcon());
  // A 3 × 2 image, listed row by row.
  const std::vector<uint8_t> small = {0, 1, 2, 9, 10, 12};  // 3 x 2
  PutBytes("icons.dat~UI_ICON~NOTE", {'n', 'o'});           // not an image: skipped
  PutBytes("icons.dat~UI_ICON~SMALL", ImageObject(3, 2, small));
  ProgramResult result = Stow({"png", "--scale=2", "icons.dat~UI_ICON", "sheet.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  // Cells are 32 wide (the largest image; the labels are narrower) and 32 +
  // 7 high (image, then the label band), 2 pixels apart, all scaled by 2.
  EXPECT_EQ(result.standardOutput, "0,0  FOLDER\n68,0  SMALL\n");
  std::optional<DecodedPng> sheet = DecodePng(dir_.File("sheet.png"));
  ASSERT_TRUE(sheet.has_value());
  // Two cells side by side, scaled by 2: 2 × (32 + 2 + 32) = 132 wide and 2 × (32 + 7) = 78 high.
  // The legend's 68 for SMALL is 2 × 34.
  ASSERT_EQ(sheet->width, 2u * (32 + 2 + 32));
  ASSERT_EQ(sheet->height, 2u * (32 + 7));
  // Index 16 is the gap: a colour that none of the 16 table colours has.
  ASSERT_EQ(sheet->palette.size(), 17u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_FALSE(sheet->palette[16].red == ColorTable[i].red && sheet->palette[16].green == ColorTable[i].green &&
                 sheet->palette[16].blue == ColorTable[i].blue)
        << i;
  const std::vector<uint8_t> folder = ExpectedIndices(KnownIcon());
  // The index of pixel (x, y) in the sheet's flat buffer.
  auto at = [&](uint32_t x, uint32_t y) { return sheet->indices[y * sheet->width + x]; };
  // Labels: letters 3 x 5 on a 4-pixel pitch, one row below the image part.
  struct Label {
    uint32_t left;
    size_t letters;
  };
  // Left edges in unscaled pixels: FOLDER's cell starts at 0 and SMALL's at 34.
  const Label labels[] = {{0, 6}, {34, 5}};  // FOLDER, SMALL
  // One counter per letter, found as l × 6 + letter: FOLDER's six letters at 0 to 5, SMALL's five
  // at 6 to 10.
  std::vector<size_t> inkPerLetter(11, 0);
  for (uint32_t y = 0; y < sheet->height; ++y) {
    for (uint32_t x = 0; x < sheet->width; ++x) {
      // The sheet pixel halved gives its unscaled position, since every unscaled pixel is drawn as
      // a 2 × 2 block.
      const uint32_t cx = x / 2;
      const uint32_t cy = y / 2;
      // Inside FOLDER's whole 32 × 32 image, every pixel must match the icon.
      if (cx < 32 && cy < 32) {
        ASSERT_EQ(at(x, y), folder[cy * 32 + cx]) << x << "," << y;
      } else if (cx >= 34 && cx < 37 && cy < 2) {
        // SMALL's 3 × 2 image sits at column 34. The rest of its cell's image area is gap.
        ASSERT_EQ(at(x, y), small[cy * 3 + (cx - 34)]) << x << "," << y;
      } else if (at(x, y) == 0) {  // label ink, only inside a letter
        // Ink may appear only in rows 33 to 37: row 32 below the image stays gap, then come five
        // letter rows.
        ASSERT_TRUE(cy >= 33 && cy < 38) << x << "," << y;
        bool inside = false;
        for (size_t l = 0; l < 2; ++l) {
          if (cx < labels[l].left || cx >= labels[l].left + labels[l].letters * 4) continue;
          // Within the 4-pixel pitch, column 3 is the space between letters, so ink there fails
          // the test.
          ASSERT_LT((cx - labels[l].left) % 4, 3u) << x << "," << y;
          ++inkPerLetter[l * 6 + (cx - labels[l].left) / 4];
          inside = true;
        }
        // Ink that falls outside both labels' spans fails the test.
        ASSERT_TRUE(inside) << x << "," << y;
      } else {
        ASSERT_EQ(at(x, y), 16) << x << "," << y;  // gap, and cells outside their image
      }
    }
  }
  // Every letter got some ink, so no letter is drawn blank.
  for (size_t letter = 0; letter < 11; ++letter) EXPECT_GT(inkPerLetter[letter], 0u) << letter;
  // UI_HELP holds no objects, so there is nothing to draw.
  ProgramResult none = Stow({"png", "icons.dat~UI_HELP", "none.png"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.standardError, "stowtool png: icons.dat~UI_HELP: holds no image objects (error 2)\n");
}

// ------------------------------------------------------------------ changes

TEST_F(StowtoolTest, RenamesLinksAndRemovals) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~A", {'a'}, {"--id", "5"});
  PutBytes("s.dat~UI_ICON~B", {'b'});

  // mv renames within the directory; the entry moves to the end.
  Ok({"mv", "s.dat~UI_ICON~A", "C"});
  // C comes after B because the renamed entry moved to the end.
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "B\nC\n");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~C"}), "a");
  Ok({"mv", "s.dat~UI_HELP", "HELP"});  // directories too
  EXPECT_EQ(Ok({"ls", "s.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nHELP\n");

  // ln gives another name, in another directory, with the same object ID.
  Ok({"ln", "s.dat~UI_ICON~C", "s.dat~HELP~D"});
  EXPECT_EQ(Ok({"cat", "s.dat~HELP~D"}), "a");
  // ID 5 carries over to the new name, since both names lead to the same object.
  EXPECT_EQ(Ok({"find", "--id", "5", "s.dat~HELP"}), "s.dat~HELP~D\n");
  EXPECT_NE(Ok({"stat", "s.dat~HELP~D"}).find("links:       2\n"), std::string::npos);

  // rm takes one name at a time; the object goes with the last.
  Ok({"rm", "s.dat~UI_ICON~C"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "B\n");
  // After the first rm, the object still reads under its other name, with one link left.
  EXPECT_NE(Ok({"stat", "s.dat~HELP~D"}).find("links:       1\n"), std::string::npos);
  EXPECT_EQ(Ok({"cat", "s.dat~HELP~D"}), "a");
  Ok({"rm", "s.dat~HELP~D"});
  EXPECT_EQ(Ok({"ls", "s.dat~HELP"}), "");

  // mkdir and rmdir.
  Ok({"mkdir", "s.dat~HELP~SUB"});
  Ok({"mkdir", "s.dat~HELP~SUB~INNER"});
  // SUB holds INNER, so rmdir refuses. The inner directory must be removed first.
  EXPECT_EQ(Stow({"rmdir", "s.dat~HELP~SUB"}).standardError,
            "stowtool rmdir: s.dat~HELP~SUB: directory is not empty (error 1007)\n");
  Ok({"rmdir", "s.dat~HELP~SUB~INNER"});
  Ok({"rmdir", "s.dat~HELP~SUB"});
  // A standard directory can be removed like any other empty one.
  Ok({"rmdir", "s.dat~UIW_WINDOW"});
  EXPECT_EQ(Ok({"ls", "s.dat"}), "UI_BITMAP\nUI_ICON\nHELP\n");
  ExpectConsistent("s.dat");

  // --backups keeps the previous file.
  const std::string before = Bytes("s.dat");
  // With --backups 1, the previous file goes to s.BK1, named from the stem without ".dat".
  Ok({"mkdir", "--backups", "1", "s.dat~NEWDIR"});
  EXPECT_EQ(Bytes("s.BK1"), before);
  EXPECT_NE(Bytes("s.dat"), before);
  // Only the backup and the storage are in the folder.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"s.BK1", "s.dat"}));
}

// rm, rmdir and mv out of a folder stamp the folder's modified time, also
// when the entry removed was its last (which only shortens the folder). The
// old time is set through the library.
TEST_F(StowtoolTest, RemovingAnEntryStampsItsFolderLastEntryToo) {
  struct Case {
    const char* verb;
    // When true, the leaves are made with mkdir and removed with rmdir.
    bool directories;
  };
  for (const Case& c : {Case{"rm", false}, Case{"rmdir", true}, Case{"mv", false}}) {
    // LAST is the final entry, whose removal only shortens the folder's content. FIRST has another
    // entry after it.
    for (const char* leaf : {"LAST", "FIRST"}) {
      SCOPED_TRACE(std::string(c.verb) + " " + leaf);
      ::unlink(dir_.File("s.dat").c_str());
      // Each round starts from a fresh file. The unlink before this is needed because new refuses
      // an existing file.
      Ok({"new", "s.dat"});
      Ok({"mkdir", "s.dat~D"});
      // E is mv's destination, so the leaf leaves D.
      Ok({"mkdir", "s.dat~E"});
      for (const char* name : {"FIRST", "LAST"}) {
        if (c.directories)
          Ok({"mkdir", std::string("s.dat~D~") + name});
        else
          PutBytes(std::string("s.dat~D~") + name, {'x'});
      }
      {
        UI_STORAGE storage(dir_.File("s.dat").c_str(), STORAGE_WRITE);
        ASSERT_EQ(storage.error, 0);
        {
          UI_STORAGE_ITEM d(&storage, "~D", 0, ITEM_WRITE);
          // An old stamp on D, set directly through the library before the verb runs.
          ASSERT_EQ(d.SetModifiedTime(1000000000), 0);
        }
        ASSERT_EQ(storage.SaveStorage(0), 0);
      }
      // Precondition: the old stamp shows in stat's output before the verb runs.
      ASSERT_NE(Ok({"stat", "s.dat~D"}).find("2001-09-09"), std::string::npos);
      std::vector<std::string> arguments = {c.verb, std::string("s.dat~D~") + leaf};
      // mv needs a target. Moving the leaf into E counts as removing it from D.
      if (std::string(c.verb) == "mv") arguments.push_back("s.dat~E~MOVED");
      Ok(arguments);
      const std::string shown = Ok({"stat", "s.dat~D"});
      // The old stamp is gone, so the verb restamped D.
      EXPECT_EQ(shown.find("2001-09-09"), std::string::npos) << shown;
    }
  }
}

TEST_F(StowtoolTest, AFailedChangeLeavesTheFileByteForByte) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~OBJ", Pattern(300, 4));
  WriteFileBytes(dir_.File("small.bin"), {1, 2, 3});
  // One byte more than the 4,232,448-byte limit that the message names.
  WriteFileBytes(dir_.File("huge.bin"), std::vector<uint8_t>(4232449, 7));
  const std::string before = Bytes("s.dat");
  // A snapshot of the folder, checked after each failing case for leftover files.
  const std::vector<std::string> files = dir_.List();

  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"put", "s.dat~NOPE~X", "small.bin"}, "stowtool put: s.dat~NOPE: not found (error 2)\n"},
      {{"put", "s.dat~UI_ICON~OBJ~X", "small.bin"}, "stowtool put: s.dat~UI_ICON~OBJ: not a directory (error 20)\n"},
      {{"put", "s.dat~UI_ICON", "small.bin"}, "stowtool put: s.dat~UI_ICON: is a directory (error 21)\n"},
      {{"put", "s.dat~UI_ICON~X", "missing.bin"}, "stowtool put: missing.bin: not found (error 2)\n"},
      {{"put", "s.dat~UI_ICON~X", "huge.bin"},
       "stowtool put: huge.bin: more than 4,232,448 bytes, the most an object can hold (error 27)\n"},
      {{"put", "s.dat~UI_ICON~" + std::string(64, 'N'), "small.bin"},
       "stowtool put: s.dat~UI_ICON~" + std::string(64, 'N') + ": name longer than 63 characters (error 1006)\n"},
      {{"mkdir", "s.dat~UI_ICON"}, "stowtool mkdir: s.dat~UI_ICON: file exists (error 17)\n"},
      {{"mkdir", "s.dat~A~B"}, "stowtool mkdir: s.dat~A: not found (error 2)\n"},
      {{"rm", "s.dat~UI_ICON~NOPE"}, "stowtool rm: s.dat~UI_ICON~NOPE: not found (error 2)\n"},
      {{"rm", "s.dat~UI_ICON"}, "stowtool rm: s.dat~UI_ICON: is a directory (use rmdir, or rm -r) (error 21)\n"},
      {{"rmdir", "s.dat~UI_ICON"}, "stowtool rmdir: s.dat~UI_ICON: directory is not empty (error 1007)\n"},
      {{"rmdir", "s.dat~UI_ICON~OBJ"}, "stowtool rmdir: s.dat~UI_ICON~OBJ: not a directory (error 20)\n"},
      {{"rmdir", "s.dat~UI_ICON~.."},
       "stowtool rmdir: s.dat~UI_ICON~..: a directory's \".\" and \"..\" cannot be removed (error 22)\n"},
      {{"mv", "s.dat~UI_ICON~OBJ", "OBJ"}, "stowtool mv: s.dat~UI_ICON~OBJ: exists (-f replaces it, -n keeps it) (error 17)\n"},
      {{"mv", "s.dat~UI_HELP", "UI_ICON"}, "stowtool mv: s.dat~UI_ICON: exists (-f replaces it, -n keeps it) (error 17)\n"},
      {{"mv", "s.dat~UI_ICON~NOPE", "X"}, "stowtool mv: s.dat~UI_ICON~NOPE: not found (error 2)\n"},
      {{"mv", "s.dat~UI_ICON~.", "X"},
       "stowtool mv: s.dat~UI_ICON~.: a directory's \".\" and \"..\" cannot be renamed (error 22)\n"},
      {{"ln", "s.dat~UI_ICON", "s.dat~X"},
       "stowtool ln: s.dat~UI_ICON: is a directory; directories cannot be linked (error 21)\n"},
      {{"ln", "s.dat~UI_ICON~OBJ", "s.dat~UI_ICON"}, "stowtool ln: s.dat~UI_ICON~OBJ: file exists (error 17)\n"},
      {{"ln", "s.dat~UI_ICON~OBJ", "s.dat~NOPE~X"}, "stowtool ln: s.dat~NOPE: not found (error 2)\n"},
      {{"ln", "s.dat~UI_ICON~NOPE", "s.dat~X"}, "stowtool ln: s.dat~UI_ICON~NOPE: not found (error 2)\n"},
      {{"new", "s.dat"}, "stowtool new: s.dat: file exists (error 17)\n"},
      {{"mkdir", "other.dat~X"},
       "stowtool mkdir: other.dat: no such storage file (make one with: stowtool new other.dat) (error 2)\n"},
      {{"mkdir", "small.bin~X"}, "stowtool mkdir: small.bin: not a storage file, or an invalid argument (error 22)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, c.message);
    EXPECT_EQ(result.standardOutput, "");
    // The storage's bytes are compared after every case rather than once at the end, so
    // SCOPED_TRACE names the case that changed them.
    EXPECT_EQ(Bytes("s.dat"), before);
    EXPECT_EQ(dir_.List(), files);  // no working copy or half-written file left
  }
  // The host file that put read from is unchanged too.
  EXPECT_EQ(Bytes("small.bin"), std::string("\1\2\3", 3));
}

TEST_F(StowtoolTest, ReadingVerbsChangeNoFile) {
  PixstowStorage("icons.dat", "FOLDER", KnownIcon());
  struct stat before;
  // The file's stat is taken before any verb runs, so that its modified time can be compared
  // afterwards.
  ASSERT_EQ(::stat(dir_.File("icons.dat").c_str(), &before), 0);
  const std::string bytes = Bytes("icons.dat");
  const std::vector<std::vector<std::string>> verbs = {
      {"info", "icons.dat"},          {"ls", "-la", "icons.dat~UI_ICON"}, {"tree", "--json", "icons.dat"},
      {"cat", "icons.dat~UI_ICON~FOLDER"}, {"stat", "icons.dat~UI_ICON~FOLDER"},
      {"find", "icons.dat~UI_ICON", "F*"}, {"check", "icons.dat"},
      {"get", "icons.dat~UI_ICON~FOLDER", "copy.bin"}, {"png", "icons.dat~UI_ICON", "sheet.png"},
      {"cat", "icons.dat~UI_ICON~NOPE"},  // and a failing one
  };
  // Exit statuses are not checked here. Only whether the storage file changes matters.
  for (const std::vector<std::string>& arguments : verbs) Stow(arguments);
  struct stat after;
  ASSERT_EQ(::stat(dir_.File("icons.dat").c_str(), &after), 0);
  EXPECT_EQ(Bytes("icons.dat"), bytes);
  // Both seconds and nanoseconds are compared, so even a rewrite of the same bytes would show.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The only new files are the outputs that get and png were asked to write.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"copy.bin", "icons.dat", "sheet.png"}));
}

// ------------------------------------------------------------------ messages

TEST_F(StowtoolTest, UsageErrorsEndWithStatusTwo) {
  Ok({"new", "s.dat"});
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "s.dat"},
      {"ls"},
      {"ls", "-x", "s.dat"},
      {"ls", "--json", "s.dat", "s.dat~UI_ICON"},  // --json lists one operand
      {"ls", "--json=yes", "s.dat"},
      {"cat", "~UI_ICON"},
      {"info", "s.dat~UI_ICON"},
      {"put", "s.dat"},
      {"put", "--id", "65536", "s.dat~UI_ICON~X", "-"},
      {"put", "--id", "s.dat~UI_ICON~X"},
      {"mkdir", "--backups", "10", "s.dat~X"},
      {"mkdir", "--backups", "-1", "s.dat~X"},
      {"png", "--scale", "0", "s.dat~UI_ICON", "x.png"},
      {"png", "s.dat~UI_ICON"},
      {"mv", "s.dat~UI_ICON", "A~B"},
      {"mv", "s.dat~UI_ICON", ""},
      {"find", "--id", "1", "s.dat", "*"},
      {"find", "s.dat"},
      {"ln", "s.dat~UI_ICON~A", "other.dat~B"},
      {"get", "s.dat~UI_ICON", ""},
      {"put", "s.dat~UI_ICON~X"},
      {"cat", "s.dat~A\\~B"},  // names inside a storage cannot hold '~'
      {"new", "--backups", "1", "x.dat"},
      {"import", "--name", "A", "s.dat", "a.ico", "b.ico"},
      {"rm", "s.dat~UI_ICON~A", "other.dat~B"},
      {"cp", "s.dat~UI_ICON~A", "B"},
      {"mount", "-o", "bogus", "s.dat", "mnt"},  // one line, as every other verb's
      {"info", "-x", "s.dat"},
  };
  const std::string before = Bytes("s.dat");
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(Join(arguments));
    ProgramResult result = Stow(arguments);
    // A usage error gives status 2 and prints nothing on standard output.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardOutput, "");
    // One line, pointing at the help.
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
        << result.standardError;
    // Every usage line ends by pointing at the verb's --help.
    EXPECT_NE(result.standardError.find(" --help')\n"), std::string::npos) << result.standardError;
  }
  EXPECT_EQ(Bytes("s.dat"), before);
  // No file was made by any case, for example x.dat or x.png.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"s.dat"}));
}

TEST_F(StowtoolTest, EveryVerbTakesHelp) {
  const std::string general = Ok({"--help"});
  const std::vector<std::string> verbs = {"info", "ls",  "tree",  "cat", "get", "find", "stat", "check",
                                          "png",  "put", "mkdir", "rm",  "rmdir", "mv", "ln",  "attr", "new"};
  for (const std::string& verb : verbs) {
    SCOPED_TRACE(verb);
    // The general help lists each verb on an indented line of its own.
    EXPECT_NE(general.find("\n  " + verb + " "), std::string::npos);
    // rfind at position 0 tests for a prefix: the help must start with the usage line.
    EXPECT_EQ(Ok({verb, "--help"}).rfind("Usage: stowtool " + verb + " ", 0), 0u);
  }
}

TEST_F(StowtoolTest, ErrorsAreOneLineNamingFilePathAndReason) {
  Ok({"new", "s.dat"});
  ProgramResult missing = Stow({"cat", "s.dat~UI_ICON~NOPE"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.standardError, "stowtool cat: s.dat~UI_ICON~NOPE: not found (error 2)\n");
  ProgramResult directory = Stow({"cat", "s.dat~UI_ICON"});
  EXPECT_EQ(directory.standardError, "stowtool cat: s.dat~UI_ICON: is a directory (error 21)\n");
  ProgramResult noFile = Stow({"ls", "none.dat"});
  EXPECT_EQ(noFile.exitStatus, 1);
  EXPECT_EQ(noFile.standardError, "stowtool ls: none.dat: not found (error 2)\n");
  // 512 zero bytes: long enough to read, but not a storage file.
  WriteFileBytes(dir_.File("junk.dat"), std::vector<uint8_t>(512, 0));
  ProgramResult junk = Stow({"tree", "junk.dat"});
  EXPECT_EQ(junk.exitStatus, 1);
  EXPECT_EQ(junk.standardError, "stowtool tree: junk.dat: not a storage file, or an invalid argument (error 22)\n");
  // A name with a line break stays on one line.
  ProgramResult odd = Stow({"stat", "s.dat~UI_ICON~a\nb"});
  // The line break is shown as \x0a, so the message stays on one line.
  EXPECT_EQ(odd.standardError, "stowtool stat: s.dat~UI_ICON~a\\x0ab: not found (error 2)\n");
}

TEST_F(StowtoolTest, JsonGivesUtf8AsTextAndEscapesEveryOtherByte) {
  Ok({"new", "s.dat"});
  struct Case {
    std::string name;  // as stored
    std::string json;  // the JSON string that shows it
  };
  const std::vector<Case> cases = {
      {"\xC3\xBCmlaut", "\"\xC3\xBCmlaut\""},                           // U+00FC, valid UTF-8: as text
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // 3- and 4-byte sequences
      {std::string("q\"\\\t\x01\x7F", 6), "\"q\\\"\\\\\\t\\u0001\\u007f\""},
      {"a\xE9", "\"a\\udce9\""},                            // a lone Latin-1 byte
      {"\xC0\xAF", "\"\\udcc0\\udcaf\""},                   // an overlong '/'
      {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},        // an encoded surrogate
      {"\xE2\x82", "\"\\udce2\\udc82\""},                   // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PutBytes("s.dat~UI_ICON~" + c.name, {1});
    std::string json = Ok({"stat", "--json", "s.dat~UI_ICON~" + c.name});
    EXPECT_NE(json.find("\"name\":" + c.json + ","), std::string::npos) << json;
    Ok({"rm", "s.dat~UI_ICON~" + c.name});
  }
  // Text listings keep other bytes and show control bytes and backslashes escaped.
  PutBytes("s.dat~UI_ICON~" + cases[2].name, {1});
  // The same name in a text listing: the quote is kept, the backslash is doubled, and the tab,
  // 0x01 and 0x7F are shown as \x escapes.
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "q\"\\\\\\x09\\x01\\x7f\n");
}

TEST_F(StowtoolTest, EveryFieldHasOneTypeAcrossVerbs) {
  Ok({"new", "s.dat"});
  // Both info and check give formatVersion as the same JSON string.
  EXPECT_NE(Ok({"info", "--json", "s.dat"}).find("\"formatVersion\":\"3.1\","), std::string::npos);
  EXPECT_NE(Ok({"check", "--json", "s.dat"}).find("\"formatVersion\":\"3.1\","), std::string::npos);
}

TEST_F(StowtoolTest, CheckReportsConsistencyDamageAndUnreadableFiles) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~OBJ", {1, 2, 3});
  ProgramResult good = Stow({"check", "s.dat"});
  EXPECT_EQ(good.exitStatus, 0);
  EXPECT_NE(good.standardOutput.find("s.dat: consistent"), std::string::npos) << good.standardOutput;
  // The JSON form gives the status (0) next to the verdict.
  EXPECT_NE(Ok({"check", "--json", "s.dat"}).find("\"status\":0,\"consistent\":true"), std::string::npos);

  // A wrong link count on the object (inode 5 in inode block 0).
  std::vector<uint8_t> bytes = ReadFileBytes(dir_.File("s.dat"));
  test_support::StorageReader reader(bytes);
  // Inode 5's record starts at 5 × 64 in its 256-byte block, and the word is at 0x3C within it.
  // The assertion checks that it holds 1, and check reports link-count once it is changed.
  const size_t at = size_t{*reader.InodeBlock(5)} * 256 + 5 * 64 + 0x3C;
  ASSERT_EQ(test_support::Le16(bytes, at), 1);
  // 3 instead of 1 gives exactly one problem.
  test_support::PutLe16(bytes, at, 3);
  WriteFileBytes(dir_.File("bad.dat"), bytes);
  ProgramResult bad = Stow({"check", "bad.dat"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_NE(bad.standardOutput.find("link-count: "), std::string::npos) << bad.standardOutput;
  EXPECT_NE(bad.standardOutput.find("bad.dat: 1 problem found\n"), std::string::npos) << bad.standardOutput;

  WriteFileBytes(dir_.File("junk.dat"), {1, 2, 3});
  ProgramResult junk = Stow({"check", "junk.dat"});
  EXPECT_EQ(junk.exitStatus, 3);  // unreadable: not the usage error's 2
  EXPECT_EQ(junk.standardOutput, "");
  EXPECT_NE(junk.standardError.find("stowtool check: junk.dat: "), std::string::npos);
  // --json gives the exit status too; a folder or a storage that needs a
  // rollback nobody here may make are unreadable with a code, never 0.
  EXPECT_NE(Stow({"check", "--json", "junk.dat"}).standardOutput.find("\"status\":3,"), std::string::npos);
  // A folder that carries a storage file's name.
  std::filesystem::create_directory(dir_.File("folder.dat"));
  ProgramResult folder = Stow({"check", "folder.dat"});
  EXPECT_EQ(folder.exitStatus, 3);
  // Error 22 with status 3, not status 1.
  EXPECT_NE(folder.standardError.find("(error 22)"), std::string::npos) << folder.standardError;
  ProgramResult folderJson = Stow({"check", "--json", "folder.dat"});
  EXPECT_EQ(folderJson.exitStatus, 3);
  EXPECT_NE(folderJson.standardOutput.find("\"status\":3,"), std::string::npos) << folderJson.standardOutput;
  EXPECT_NE(folderJson.standardOutput.find("\"errorCode\":22"), std::string::npos) << folderJson.standardOutput;
  // put into a folder named as the storage: 22, as for any file that is no storage.
  WriteFileBytes(dir_.File("one.bin"), {1});
  // The host file is given by its full path.
  ProgramResult put = Stow({"put", "folder.dat~X", dir_.File("one.bin")});
  EXPECT_EQ(put.exitStatus, 1);
  EXPECT_NE(put.standardError.find("22"), std::string::npos) << put.standardError;
}

// Running out of memory anywhere in a verb is the usual error line with code
// 8 and status 1, never an abort, and the storage file stays as it was.
TEST_F(StowtoolTest, OutOfMemoryIsCode8AndChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
  Ok({"new", "s.dat"});
  // 4,000,000 bytes, under the 4,232,448-byte limit, so only memory can make put fail.
  WriteFileBytes(dir_.File("big.bin"), std::vector<uint8_t>(4000000, 7));
  const std::vector<uint8_t> before = ReadFileBytes(dir_.File("s.dat"));
  // The address space stowtool needs to start (its picture libraries take
  // tens of MB), found in steps of 1 MB; 4 MB more is enough to start, not to
  // hold the object twice.
  auto starts = [&](long kilobytes) {
    // ulimit -v takes kilobytes. $0 in the script is set by the argument that follows it, the
    // binary, so its path needs no quoting inside the script.
    return test_support::RunProgram("/bin/sh",
                                    {"-c", "ulimit -v " + std::to_string(kilobytes) + "; exec \"$0\" --version",
                                     STOWTOOL_BINARY},
                                    dir_.path())
               .exitStatus == 0;
  };
  // Bounds in kilobytes: 1000 (about 1 MB) is taken to fail, while 1000000 (about 1 GB) must
  // start.
  long low = 1000, high = 1000000;  // low fails, high starts
  ASSERT_TRUE(starts(high));
  // Bisection stops once the gap is 1000 KB or less. From 999000 this takes 10 steps, since 999000
  // / 2^10 ≈ 976.
  while (high - low > 1000) {
    const long middle = (low + high) / 2;
    (starts(middle) ? high : low) = middle;
  }
  // The limit is 4000 KB above the smallest one at which stowtool starts.
  ProgramResult result = test_support::RunProgram(
      "/bin/sh",
      {"-c", "ulimit -v " + std::to_string(high + 4000) + "; exec \"$0\" put s.dat~UI_BITMAP~BIG big.bin",
       STOWTOOL_BINARY},
      dir_.path());
  EXPECT_EQ(result.exitStatus, 1) << result.standardError;
  EXPECT_EQ(result.standardError, "stowtool put: s.dat~UI_BITMAP~BIG: out of memory (error 8)\n");
  // The storage file is byte for byte as it was.
  EXPECT_EQ(ReadFileBytes(dir_.File("s.dat")), before);
#endif
}

// ------------------------------------------------------------------ addressing

TEST_F(StowtoolTest, EveryStoredNameAndEveryHostFileNameCanBeAddressed) {
  // Names holding '/', as pixstow and mv store them, are reached again.
  test_support::WriteIcon(dir_.File("icon.ico"), KnownIcon());
  // pixstow takes the icon, the storage file and the name to store.
  ProgramResult stored = test_support::RunProgram(PIXSTOW_BINARY, {"icon.ico", "p.dat", "a/b"}, dir_.path());
  ASSERT_EQ(stored.exitStatus, 0) << stored.standardOutput;
  const std::string image = Text(ImageObject(32, 32, ExpectedIndices(KnownIcon())));
  // The name is stored in upper case as A/B.
  EXPECT_EQ(Ok({"ls", "p.dat~UI_ICON"}), "A/B\n");
  EXPECT_EQ(Ok({"cat", "p.dat~UI_ICON~A/B"}), image);
  Ok({"get", "p.dat~UI_ICON~A/B", "copy.bin"});
  EXPECT_EQ(Bytes("copy.bin"), image);
  // mv can give a name holding '/' as well.
  Ok({"mv", "p.dat~UI_ICON~A/B", "x/y"});
  EXPECT_EQ(Ok({"cat", "p.dat~UI_ICON~x/y"}), image);
  Ok({"rm", "p.dat~UI_ICON~x/y"});
  EXPECT_EQ(Ok({"ls", "p.dat~UI_ICON"}), "");

  // Host files whose names hold '~' or a backslash: "\~" and "\\" in the address.
  struct Case {
    std::string hostFile;
    std::string typed;  // the address of its UI_ICON directory
  };
  const std::vector<Case> cases = {
      {"we~ird.dat", "we\\~ird.dat~UI_ICON"},
      {"back\\", "back\\\\~UI_ICON"},
      {"c:\\x.dat", "c:\\x.dat~UI_ICON"},  // a backslash before anything else stands for itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostFile);
    // This drops the 8 characters of "~UI_ICON". For example, "we\\~ird.dat~UI_ICON" becomes
    // "we\\~ird.dat", the typed address of the file.
    Ok({"new", c.typed.substr(0, c.typed.size() - 8)});
    // The escape is gone in the host name, so the file is we~ird.dat.
    EXPECT_TRUE(test_support::FileExists(dir_.File(c.hostFile)));
    PutBytes(c.typed + "~N", {'n'});
    EXPECT_EQ(Ok({"cat", c.typed + "~N"}), "n");
    EXPECT_EQ(Ok({"ls", c.typed}), "N\n");
    ExpectConsistent(c.typed.substr(0, c.typed.size() - 8));
  }
  // Changing a file whose name holds '~' leaves nothing beside it but its backup.
  Ok({"mkdir", "--backups", "1", "we\\~ird.dat~NEW"});
  // The backup name takes the stem up to ".dat": we~ird.BK1.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"back\\", "c:\\x.dat", "copy.bin", "icon.ico", "p.dat",
                                                   "we~ird.BK1", "we~ird.dat"}));
  // Messages show an address as it is typed.
  ProgramResult missing = Stow({"cat", "we\\~ird.dat~NOPE"});
  EXPECT_EQ(missing.standardError, "stowtool cat: we\\~ird.dat~NOPE: not found (error 2)\n");
}

TEST_F(StowtoolTest, PutNeedsItsHostFileAndRefusesATerminal) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~KEEP", {'k'});
  const std::string before = Bytes("s.dat");
  // Standard input that is a terminal: refused, nothing read or changed.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string device = ::ptsname(terminal);
  ProgramResult fromTerminal = StowFrom(device, {"put", "s.dat~UI_ICON~KEEP", "-"});
  ::close(terminal);
  EXPECT_EQ(fromTerminal.exitStatus, 1);
  EXPECT_EQ(fromTerminal.standardError,
            "stowtool put: standard input: is a terminal; give a HOSTFILE, or send the bytes through a pipe or "
            "redirection (error 25)\n");
  EXPECT_EQ(Bytes("s.dat"), before);
  // An empty object only when asked for: '-' with empty input.
  ProgramResult empty = StowFrom("/dev/null", {"put", "s.dat~UI_ICON~EMPTY", "-"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.standardError;
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~EMPTY"}), "");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~KEEP"}), "k");
}

TEST_F(StowtoolTest, DashWritesToStandardOutput) {
  PixstowStorage("s.dat", "FOLDER", KnownIcon());
  PutBytes("s.dat~UI_ICON~SMALL", ImageObject(2, 1, {9, 12}));
  const std::string image = Text(ImageObject(32, 32, ExpectedIndices(KnownIcon())));
  EXPECT_EQ(Ok({"get", "s.dat~UI_ICON~FOLDER", "-"}), image);
  // Two objects sent to "-" come out joined, in operand order.
  EXPECT_EQ(Ok({"get", "s.dat~UI_ICON~FOLDER", "s.dat~UI_ICON~SMALL", "-"}), image + Text(ImageObject(2, 1, {9, 12})));
  // Nothing was written to disk.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"s.dat"}));

  // A PNG on standard output is the file png would write.
  Ok({"png", "s.dat~UI_ICON~SMALL", "small.png"});
  EXPECT_EQ(Ok({"png", "s.dat~UI_ICON~SMALL", "-"}), Bytes("small.png"));
  // A sheet on standard output: its legend goes to standard error.
  ProgramResult sheet = Stow({"png", "s.dat~UI_ICON", "-"});
  EXPECT_EQ(sheet.exitStatus, 0);
  // The 8 bytes of the PNG signature.
  EXPECT_EQ(sheet.standardOutput.substr(0, 8), "\x89PNG\r\n\x1A\n");
  // At scale 1, SMALL's cell starts at 32 + 2 = 34.
  EXPECT_EQ(sheet.standardError, "0,0  FOLDER\n34,0  SMALL\n");
}

TEST_F(StowtoolTest, MessagesNameTheOperandAtFault) {
  Ok({"new", "s.dat"});
  PutBytes("s.dat~UI_ICON~AA", {'a'});
  const std::string before = Bytes("s.dat");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // 64 characters, one more than the longest name allowed.
  const std::string longName(64, 'N');
  const std::vector<Case> cases = {
      {{"mv", "s.dat~UI_ICON~AA", "."},
       "stowtool mv: s.dat~UI_ICON~.: \".\" and \"..\" are a directory's own entries (error 22)\n"},
      {{"mv", "s.dat~UI_ICON~AA", longName},
       "stowtool mv: s.dat~UI_ICON~" + longName + ": name longer than 63 characters (error 1006)\n"},
      {{"mv", "s.dat~UI_ICON~AA", "s.dat~UI_HELP~" + longName},
       "stowtool mv: s.dat~UI_HELP~" + longName + ": name longer than 63 characters (error 1006)\n"},
      {{"mv", "s.dat~UI_ICON~AA", "s.dat~NOPE~B"}, "stowtool mv: s.dat~NOPE: not found (error 2)\n"},
      {{"get", "s.dat~UI_ICON~AA", "newdir/"}, "stowtool get: newdir/: no such folder (error 2)\n"},
      {{"get", "s.dat~UI_ICON~AA", "newdir/x"}, "stowtool get: newdir/: no such folder (error 2)\n"},
      {{"get", "s.dat~UI_ICON~AA", "s.dat~UI_ICON~AA", "newdir"},
       "stowtool get: newdir: no such folder (several entries are copied into a folder) (error 2)\n"},
      {{"cp", "s.dat~UI_ICON~AA", "s.dat~UI_ICON~AA"}, "stowtool cp: s.dat~UI_ICON~AA: exists (-f replaces it, -n keeps it) (error 17)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    ProgramResult result = Stow(c.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, c.message);
    EXPECT_EQ(Bytes("s.dat"), before);
  }
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"s.dat"}));
}

TEST_F(StowtoolTest, AnOutputThatCannotBeWrittenHasItsOwnStatus) {
  PixstowStorage("s.dat", "FOLDER", KnownIcon());
  const std::vector<std::vector<std::string>> cases = {
      {"info", "s.dat"},
      {"ls", "s.dat"},
      {"ls", "--json", "s.dat"},
      {"tree", "s.dat"},
      {"cat", "s.dat~UI_ICON~FOLDER"},
      {"get", "s.dat~UI_ICON~FOLDER", "-"},
      {"find", "s.dat~UI_ICON", "*"},
      {"stat", "s.dat~UI_ICON~FOLDER"},
      {"du", "s.dat"},
      {"check", "s.dat"},
      {"png", "s.dat~UI_ICON~FOLDER", "-"},
      {"png", "s.dat~UI_ICON", "sheet.png"},  // the legend
      {"ico", "s.dat~UI_ICON~FOLDER", "-"},
      {"--help"},
      {"--version"},
      {"ls", "--help"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(Join(arguments));
    // Redirecting standard output to /dev/full makes every write fail with no space left, error
    // 28.
    ProgramResult result = StowRedirected("> /dev/full", arguments);
    // A failed output gets status 4, apart from the 1, 2 and 3 used elsewhere.
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_NE(result.standardError.find("standard output: no space left on device (error 28)\n"), std::string::npos)
        << result.standardError;
  }
}

TEST_F(StowtoolTest, HelpTextsAreTidyAndSayWhatTheyDo) {
  std::vector<std::string> texts = {Ok({"--help"})};
  for (const char* verb : {"info", "ls", "tree", "cat", "get", "find", "stat", "du", "check", "png", "ico",
                                  "import", "put", "mkdir", "rm", "rmdir", "mv", "cp", "ln", "attr", "new"})
    texts.push_back(Ok({verb, "--help"}));
  for (const std::string& text : texts) {
    // No help text has two blank lines in a row.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // Each help text ends in exactly one newline, with no trailing blank line.
    EXPECT_NE(text.substr(text.size() - 2), "\n\n") << text;
  }
  const std::string put = Ok({"put", "--help"});
  EXPECT_NE(put.find("STEM.BK1"), std::string::npos);
  EXPECT_NE(put.find("icons.dat and icons.res"), std::string::npos);
  const std::string png = Ok({"png", "--help"});
  EXPECT_NE(png.find("2 x N pixels"), std::string::npos);
  EXPECT_NE(png.find("one line per\nimage on standard output"), std::string::npos);
  // new has no --backups option, so its help must not mention one.
  EXPECT_EQ(Ok({"new", "--help"}).find("--backups"), std::string::npos);
  const std::string general = Ok({"--help"});
  EXPECT_NE(general.find("the first\n'~' ends the host file name"), std::string::npos);
  EXPECT_NE(general.find("4 the output"), std::string::npos);
  EXPECT_EQ(Ok({"--version"}).rfind("stowtool ", 0), 0u);
}

// ------------------------------------------------------------------ png options

TEST_F(StowtoolTest, PngTransparentAndOneFilePerImageInAFolder) {
  PixstowStorage("s.dat", "FOLDER", KnownIcon());
  // Index 15 in SMALL is the one that --transparent makes clear.
  PutBytes("s.dat~UI_ICON~SMALL", ImageObject(2, 1, {9, 15}));
  PutBytes("s.dat~UI_ICON~NOTE", {'n'});
  ASSERT_EQ(::mkdir(dir_.File("out").c_str(), 0755), 0);
  // A folder as target gets one NAME.png per image. NOTE is not an image and is skipped.
  Ok({"png", "--transparent", "s.dat~UI_ICON", "out"});
  EXPECT_EQ(ListFolder(dir_.File("out")), (std::vector<std::string>{"FOLDER.png", "SMALL.png"}));
  std::optional<DecodedPng> small = DecodePng(dir_.File("out/SMALL.png"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->indices, (std::vector<uint8_t>{9, 15}));
  std::optional<DecodedPng> folder = DecodePng(dir_.File("out/FOLDER.png"));
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->indices, ExpectedIndices(KnownIcon()));
  // Index 15 alone is transparent: the tRNS chunk gives it alpha 0.
  const std::string bytes = Bytes("out/SMALL.png");
  const size_t chunk = bytes.find("tRNS");
  ASSERT_NE(chunk, std::string::npos);
  // The chunk length 16 (big-endian 0x10) comes before the type, then one alpha per palette entry:
  // 15 × 0xFF and 0 for index 15. The substring starts 4 bytes before "tRNS" to take the length
  // in.
  EXPECT_EQ(bytes.substr(chunk - 4, 4 + 4 + 16),
            std::string("\0\0\0\x10tRNS", 8) + std::string(15, '\xFF') + std::string(1, '\0'));
  Ok({"png", "s.dat~UI_ICON~SMALL", "opaque.png"});
  // Without --transparent, no tRNS chunk is written.
  EXPECT_EQ(Bytes("opaque.png").find("tRNS"), std::string::npos);
}


TEST_F(StowtoolTest, APipeOrDeviceAsOutputIsWrittenIntoNeverReplaced) {
  PixstowStorage("s.dat", "FOLDER", KnownIcon());
  // The expected bytes are first written to ordinary files by the same verbs.
  Ok({"png", "s.dat~UI_ICON~FOLDER", "expected.png"});
  Ok({"ico", "s.dat~UI_ICON~FOLDER", "expected.ico"});
  const std::vector<std::vector<std::string>> cases = {
      {"png", "s.dat~UI_ICON~FOLDER", "pipe"},
      {"ico", "s.dat~UI_ICON~FOLDER", "pipe"},
      {"get", "--force", "s.dat~UI_ICON~FOLDER", "pipe"},
  };
  const std::vector<std::string> expected = {Bytes("expected.png"), Bytes("expected.ico"),
                                             Text(ImageObject(32, 32, ExpectedIndices(KnownIcon())))};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(Join(cases[i]));
    // A fresh FIFO for each case, removed at the end of the loop.
    ASSERT_EQ(::mkfifo(dir_.File("pipe").c_str(), 0600), 0);
    // stowtool writes into the pipe while cat reads it; the status is stowtool's.
    std::vector<std::string> shell = {"-c", "\"$0\" \"$@\" & timeout 30 cat pipe > got; wait $!", STOWTOOL_BINARY};
    // The verb's arguments follow the binary and reach it as "$@".
    shell.insert(shell.end(), cases[i].begin(), cases[i].end());
    ProgramResult result = test_support::RunProgram("/bin/sh", shell, dir_.path());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(Bytes("got"), expected[i]);
    struct stat info;
    ASSERT_EQ(::lstat(dir_.File("pipe").c_str(), &info), 0);
    // Still a FIFO afterwards: the output was written into it, not put in its place as a regular
    // file.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ::unlink(dir_.File("pipe").c_str());
    ::unlink(dir_.File("got").c_str());
  }
  // Nothing is left beside the storage but the two expected files.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"expected.ico", "expected.png", "s.dat"}));
}

}  // namespace

#else

// Without the binary, the suite shows as skipped rather than passing silently.
TEST(StowtoolTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
