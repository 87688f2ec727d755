// The command line of pixstow and every message the command prints.
//
// - Usage: pixstow <filename[.ico]> <filename[.dat]> [imagename]; arguments
//   after the third are ignored.
// - sourceName / outputName: the first two arguments as typed, with ".bmp" /
//   ".dat" appended when the text holds no '.' anywhere.
// - imageName: the third argument, or else the file-name part of sourceName
//   (as storage::SplitPath finds it) cut at its first '.'; upper-cased (ASCII).
// - Names that cannot be used are refused here, before any file is opened:
//   file names over 127 characters, image names over 31 characters, empty,
//   holding '~', or "." / "..".
// - Messages go to standard output; every failure ends with status 1. Some
//   messages end without a line break: the texts below are exact.
#pragma once

#include <string>
#include <vector>

#include "image/icon_decode.hpp"
#include "storage/host_file.hpp"

inline constexpr size_t kMaxFileNameLength = 127;  // sourceName, outputName
inline constexpr size_t kMaxImageNameLength = 31;  // the object's name field holds 31

struct CommandNames {
  std::string sourceName;
  std::string outputName;
  std::string imageName;
};

struct CommandLine {
  bool ok = false;
  // When not ok: the exact text to print before ending with status 1.
  std::string message;
  // Derived as far as the arguments allow, also when a name is refused.
  CommandNames names;
};

// arguments: the user's arguments, without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                             const storage::PathRules& rules = storage::kHostPathRules);

// The image name derived from a source name (before any length checks).
std::string DeriveImageName(const std::string& sourceName,
                            const storage::PathRules& rules = storage::kHostPathRules);

// An image name as typed, upper-cased (ASCII letters) as the command does.
std::string UpperCaseImageName(std::string name);
// Empty when the image name (upper-cased) can be stored, else the message
// that refuses it.
std::string RefuseImageName(const std::string& imageName);

// Message texts.
std::string UsageMessage();
std::string SourceOpenMessage(const std::string& sourceName);
std::string NotIconMessage(const std::string& sourceName);
std::string IncompatibleIconMessage(const std::string& sourceName);
std::string OutputFileMessage(int errorCode, const std::string& outputName);
// The storage opened, but the image could not be stored or saved.
std::string WriteFailureMessage(int errorCode, const std::string& outputName);

// Writes a message to standard output as it stands.
void PrintMessage(const std::string& message);

// The message of an icon that could not be decoded (none for kDecoded).
std::string IconFailureMessage(IconResult result, const std::string& sourceName);
