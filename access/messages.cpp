// Messages and output of the commands: see messages.hpp.
#include "access/messages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "storage/ui_storage.hpp"

namespace stowtool {

// Escapes the backslash itself as well as control bytes, so that a "\x" in the output always marks
// an escape and never a literal name. For example, a newline (0x0A) becomes "\x0a" and "a\b"
// becomes "a\\b". Bytes from 0x80 up pass through unchanged.
std::string Printable(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void ReportError(const std::string& verb, const std::string& subject, int code) {
  ReportMessage(verb, subject, ReasonText(code) + " (error " + std::to_string(code) + ")");
}

std::string ReasonText(int code) {
  // StorageErrorText gives both the library's codes and the system's codes their text, so this one
  // path serves both kinds of number.
  std::string text = StorageErrorText(code);
  // strerror's texts start with a capital ("File exists"); the library's do not.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int OutputFailed(const std::string& verb) {
  // errno is read here, as an argument, before ReportMessage's own calls run. It must still hold
  // the failed write's code when this is called.
  ReportError(verb, "standard output", errno);
  return kExitOutput;
}

namespace {
std::string& Lead() {
  static std::string lead;
  return lead;
}
}  // namespace

void SetMessageLead(const std::string& lead) { Lead() = lead; }

namespace {
void (*beforeMessage)() = nullptr;
}  // namespace

void SetBeforeMessage(void (*hook)()) { beforeMessage = hook; }

const std::string& MessageLead() { return Lead(); }

void ReportMessage(const std::string& verb, const std::string& subject, const std::string& text) {
  std::string line = verb.empty() ? "stowtool: " + Lead() : "stowtool " + Lead() + verb + ": ";
  if (!subject.empty()) line += subject + ": ";
  line += text + "\n";
  // Flushing buffered standard output first keeps a listing's earlier lines ahead of the message
  // when both streams reach the same place. The hook runs after that, just before the write.
  std::fflush(stdout);
  if (beforeMessage != nullptr) beforeMessage();
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::string IsoTime(uint32_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r gives UTC and keeps no shared state. Any uint32_t second count fits in 32 characters,
  // since years only reach four digits.
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t wrote = ::write(fd, bytes, size);
    // An interrupted write is retried. A write of zero bytes gets errno EIO, so a false return
    // always comes with errno set.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    bytes += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

bool Print(const std::string& text) { return WriteAll(STDOUT_FILENO, text.data(), text.size()); }

bool SafeHostName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace stowtool
