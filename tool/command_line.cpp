// The command line of pixstow: see command_line.hpp.
#include "tool/command_line.hpp"

#include <cstdio>

namespace {

// Only ASCII a to z change; every other byte, including those of multibyte UTF-8 text, is kept as
// it is.
void UpperCase(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// The text as typed, or with the extension appended when it holds no '.'.
std::string WithDefaultExtension(const std::string& name, const char* extension) {
  // A '.' anywhere counts, so "logo" becomes "logo.bmp" while "logo.ico" and "dir.x/logo" stay as
  // typed.
  return name.find('.') == std::string::npos ? name + extension : name;
}

// Empty when the name is fit for use, else the message that refuses it.
std::string RefuseNames(const CommandNames& names) {
  // Checks run in order and the first refusal wins; lengths are counted in bytes, so a 128-byte
  // name is refused.
  if (names.sourceName.size() > kMaxFileNameLength)
    return "Source file name \"" + names.sourceName + "\" is longer than 127 characters.\n";
  if (names.outputName.size() > kMaxFileNameLength)
    return "Output file name \"" + names.outputName + "\" is longer than 127 characters.\n";
  return RefuseImageName(names.imageName);
}

}  // namespace

std::string UpperCaseImageName(std::string name) {
  UpperCase(name);
  return name;
}

std::string RefuseImageName(const std::string& image) {
  if (image.empty()) return "The image name is empty; give one as the third argument.\n";
  if (image.size() > kMaxImageNameLength)
    return "Image name \"" + image + "\" is longer than 31 characters.\n";
  if (image.find('~') != std::string::npos)
    return "Image name \"" + image + "\" contains '~', which separates names in a storage.\n";
  // Every directory of a storage already holds these two entries.
  if (image == "." || image == "..")
    return "Image name \"" + image + "\" is the name of a directory entry.\n";
  return {};
}

std::string DeriveImageName(const std::string& sourceName, const storage::PathRules& rules) {
  // If SplitPath yields the file-name part "logo.v2.bmp", the cut at the first '.' gives "logo",
  // upper-cased to "LOGO".
  std::string image = storage::SplitPath(sourceName, rules).hostFileName;
  size_t dot = image.find('.');
  if (dot != std::string::npos) image.erase(dot);
  UpperCase(image);
  return image;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                             const storage::PathRules& rules) {
  CommandLine line;
  // With fewer than two arguments ok stays false and names stay empty; only the usage text comes
  // back.
  if (arguments.size() < 2) {
    line.message = UsageMessage();
    return line;
  }
  CommandNames& names = line.names;
  // A ".bmp" appended here is cut off again by the first-dot rule when the image name is derived
  // from it.
  names.sourceName = WithDefaultExtension(arguments[0], ".bmp");
  names.outputName = WithDefaultExtension(arguments[1], ".dat");
  if (arguments.size() >= 3) {
    names.imageName = arguments[2];
    // Upper-casing keeps the length, so RefuseNames sees the same length as typed.
    UpperCase(names.imageName);
  } else {
    // A source whose file-name part starts with '.' derives an empty image name, which RefuseNames
    // then refuses.
    names.imageName = DeriveImageName(names.sourceName, rules);
  }
  line.message = RefuseNames(names);
  // ok follows from the message alone, so a refusal still leaves every derived name filled in for
  // the caller.
  line.ok = line.message.empty();
  return line;
}

std::string UsageMessage() {
  return "\n\tSyntax:  pixstow <filename[.ico]> <filename[.dat]> [imagename]\n";
}

std::string SourceOpenMessage(const std::string& sourceName) {
  return "Error opening source file: " + sourceName + "\n";
}

std::string NotIconMessage(const std::string& sourceName) {
  return "\"" + sourceName + "\" is not a Windows icon file.";
}

std::string IncompatibleIconMessage(const std::string& sourceName) {
  return "File \"" + sourceName + "\" is not of a compatible format.";
}

std::string OutputFileMessage(int errorCode, const std::string& outputName) {
  return "\nError (" + std::to_string(errorCode) + ") opening output file: " + outputName;
}

std::string WriteFailureMessage(int errorCode, const std::string& outputName) {
  return "\nError (" + std::to_string(errorCode) + ") writing output file: " + outputName;
}

void PrintMessage(const std::string& message) {
  // fwrite with an explicit size adds no line break, unlike puts; the flush makes the text appear
  // before the program exits.
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
}

std::string IconFailureMessage(IconResult result, const std::string& sourceName) {
  switch (result) {
    case IconResult::kDecoded:
      return {};
    case IconResult::kCannotOpen:
      return SourceOpenMessage(sourceName);
    case IconResult::kNotIcon:
      return NotIconMessage(sourceName);
    case IconResult::kIncompatible:
      return IncompatibleIconMessage(sourceName);
  }
  // Reached only for a value outside the four enumerators, which gets no message.
  return {};
}
