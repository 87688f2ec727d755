// The stowtool command run as a user runs it: a fixture with a fresh folder,
// helpers that run stowtool and pixstow there, and the objects and icons the
// stowtool tests share. Include only where STOWTOOL_BINARY and
// PIXSTOW_BINARY are defined (tests/CMakeLists.txt does so for every
// stowtool*_test).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Bytes that differ from position to position, so that a block out of place shows.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// An image object: width and height words, then the indices.
inline std::vector<uint8_t> ImageObject(uint16_t width, uint16_t height, const std::vector<uint8_t>& indices) {
  std::vector<uint8_t> bytes(4 + indices.size());
  bytes[0] = static_cast<uint8_t>(width);
  bytes[1] = static_cast<uint8_t>(width >> 8);
  bytes[2] = static_cast<uint8_t>(height);
  bytes[3] = static_cast<uint8_t>(height >> 8);
  std::copy(indices.begin(), indices.end(), bytes.begin() + 4);
  return bytes;
}

class StowtoolFixture : public ::testing::Test {
 protected:
  ProgramResult Stow(const std::vector<std::string>& arguments) {
    return test_support::RunProgram(STOWTOOL_BINARY, arguments, dir_.path());
  }
  // Runs stowtool with standard input read from a file in the folder.
  ProgramResult StowFrom(const std::string& input, const std::vector<std::string>& arguments) {
    return StowRedirected("< '" + input + "'", arguments);
  }
  // Runs stowtool through the shell with redirections ("> /dev/full").
  ProgramResult StowRedirected(const std::string& redirections, const std::vector<std::string>& arguments) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" " + redirections, STOWTOOL_BINARY};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return test_support::RunProgram("/bin/sh", shell, dir_.path());
  }
  // Runs and expects success; gives standard output.
  std::string Ok(const std::vector<std::string>& arguments) {
    ProgramResult result = Stow(arguments);
    EXPECT_EQ(result.exitStatus, 0) << Join(arguments) << "\n" << result.standardError;
    EXPECT_EQ(result.standardError, "") << Join(arguments);
    return result.standardOutput;
  }
  static std::string Join(const std::vector<std::string>& arguments) {
    std::string text = "stowtool";
    for (const std::string& a : arguments) text += " [" + a + "]";
    return text;
  }
  // A storage made by pixstow from an icon whose pixels are known.
  void PixstowStorage(const std::string& storageName, const std::string& imageName, const IconPicture& picture) {
    test_support::WriteIcon(dir_.File("icon.ico"), picture);
    ProgramResult result = test_support::RunProgram(PIXSTOW_BINARY, {"icon.ico", storageName, imageName},
                                                    dir_.path());
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
    ::unlink(dir_.File("icon.ico").c_str());
  }
  void PutBytes(const std::string& address, const std::vector<uint8_t>& bytes,
                const std::vector<std::string>& options = {}) {
    WriteFileBytes(dir_.File("input.bin"), bytes);
    std::vector<std::string> arguments = {"put", "-f"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(address);
    arguments.push_back("input.bin");
    Ok(arguments);
    ::unlink(dir_.File("input.bin").c_str());
  }
  std::string Bytes(const std::string& name) { return Text(ReadFileBytes(dir_.File(name))); }
  void ExpectConsistent(const std::string& storageName) {
    ProgramResult result = Stow({"check", storageName});
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
  }

  TempDir dir_;
};

// Pixels 0..15 in turn, a transparent square in the corner.
inline IconPicture KnownIcon() {
  IconPicture picture;
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<uint8_t>((i * 7 + i / 32) % 16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) picture.transparent[static_cast<size_t>(y * 32 + x)] = true;
  return picture;
}

// With the standard palette, palette index p is table index p; masked pixels are 15.
inline std::vector<uint8_t> ExpectedIndices(const IconPicture& picture) {
  std::vector<uint8_t> indices(picture.pixels.begin(), picture.pixels.end());
  for (size_t i = 0; i < indices.size(); ++i)
    if (picture.transparent[i]) indices[i] = 15;
  return indices;
}

}  // namespace test_support
