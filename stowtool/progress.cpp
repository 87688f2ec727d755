// The progress line of a long run: see progress.hpp.
#include "stowtool/progress.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "access/messages.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {
namespace {

// Set while a shown display exists; a display made while another holds this stays silent, and
// ClearProgressLine reaches the one on screen through it.
Progress* active = nullptr;  // the display that may have a line on the terminal

uint64_t MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds in milliseconds plus the nanoseconds cut to milliseconds: 3 s and 250000000 ns
  // give 3250.
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// STOWTOOL_PROGRESS_AFTER_MS when it is a whole number, else the default.
uint64_t AfterMilliseconds() {
  const char* text = std::getenv("STOWTOOL_PROGRESS_AFTER_MS");
  if (text == nullptr || *text == '\0') return Progress::kAfterMilliseconds;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // A non-digit, or a tenth digit (c - text reaches 9), falls back to the default, so the value
    // stays below one billion and cannot overflow; "0" makes the line appear at the first Add.
    if (*c < '0' || *c > '9' || c - text >= 9) return Progress::kAfterMilliseconds;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
  }
  return value;
}

}  // namespace

Progress::Progress(const VerbContext& context)
    : Progress(context.verb, STDERR_FILENO,
               context.batch == nullptr && !context.arguments.Has("quiet") && ::isatty(STDERR_FILENO) == 1,
               AfterMilliseconds(), MonotonicMilliseconds) {}

// A display that is not shown never reads the clock or registers itself, so its destructor must
// not unregister anything either.
Progress::Progress(std::string verb, int fd, bool shown, uint64_t afterMilliseconds, std::function<uint64_t()> now)
    : verb_(std::move(verb)), fd_(fd), shown_(shown && active == nullptr), after_(afterMilliseconds),
      now_(std::move(now)) {
  if (!shown_) return;
  start_ = now_();
  active = this;
  // From here on every message first takes the line away, so a message never lands in the middle
  // of it.
  SetBeforeMessage(ClearProgressLine);
}

Progress::~Progress() {
  if (!shown_) return;
  Clear();
  SetBeforeMessage(nullptr);
  active = nullptr;
}

std::string Progress::Line() const {
  std::string line = verb_ + ": " + std::to_string(done_);
  if (total_ != 0) line += "/" + std::to_string(total_);
  return line + " entries, " + HumanSize(bytes_) + " bytes";
}

void Progress::Add(uint64_t entries, uint64_t bytes) {
  // Counts grow even when nothing is shown, so Line() stays correct either way.
  done_ += entries;
  bytes_ += bytes;
  if (!shown_) return;
  const uint64_t now = now_();
  // The clock is monotonic and start_ was read earlier, so this unsigned difference cannot wrap.
  if (now - start_ < after_) return;
  if (drawnOnce_ && now - lastDraw_ < kRedrawMilliseconds) return;
  const std::string line = Line();
  std::string text = "\r" + line;
  // A shorter line than the one before leaves no tail of it.
  if (line.size() < width_) text += std::string(width_ - line.size(), ' ');
  WriteAll(fd_, text.data(), text.size());
  // width_ keeps the widest line drawn since the last Clear, so the padding of a later, shorter
  // line covers every tail left on screen.
  width_ = line.size() > width_ ? line.size() : width_;
  lastDraw_ = now;
  drawnOnce_ = true;
}

void Progress::Clear() {
  if (width_ == 0) return;
  const std::string text = "\r" + std::string(width_, ' ') + "\r";
  // Reset before writing, so a failed write still leaves no width for a second Clear to erase.
  width_ = 0;
  WriteAll(fd_, text.data(), text.size());
}

void ClearProgressLine() {
  if (active != nullptr) active->Clear();
}

}  // namespace stowtool
