// The progress line of a long run: "VERB: DONE/TOTAL entries, SIZE bytes"
// on standard error, redrawn in place, so that an import of hundreds of
// pictures or a put -r / get -r of thousands of files is not silent until
// it ends.
//
// - Shown only when standard error is a terminal, never with -q, never for
//   a line of a batch; nothing at all is written otherwise, so output that
//   goes to a file or a pipe is the same with or without it.
// - It appears once the run has taken kAfterMilliseconds (each update reads
//   a monotonic clock: no timer thread, no signal) and is redrawn at most
//   every kRedrawMilliseconds. The hidden environment variable
//   STOWTOOL_PROGRESS_AFTER_MS sets the first figure (tests use 0).
// - The line is taken away ("\r", spaces over it, "\r") before any message
//   or other line is written (ClearProgressLine: messages.hpp calls it
//   before every message, VerbContext::Print before every result line) and
//   when the run ends, by success, failure or an exception.
// - One display at a time: a second one made while one is active shows
//   nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace stowtool {

struct VerbContext;

class Progress {
 public:
  static constexpr uint64_t kAfterMilliseconds = 1000;
  static constexpr uint64_t kRedrawMilliseconds = 200;

  // The display of the verb run in `context`: shown on standard error when
  // it is a terminal, the verb was not given -q and does not run in a batch.
  explicit Progress(const VerbContext& context);
  // The display written to `fd` when `shown`, with `now` as the clock
  // (milliseconds) and `afterMilliseconds` before it appears.
  Progress(std::string verb, int fd, bool shown, uint64_t afterMilliseconds, std::function<uint64_t()> now);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // True when the line may be shown: a verb counts its total beforehand
  // only then.
  bool Shown() const { return shown_; }
  // The entries the run will handle; 0 (the default) when not known, and
  // the line then shows only what is done.
  void SetTotal(uint64_t entries) { total_ = entries; }
  // `entries` more done, `bytes` more moved; redraws when it is time.
  void Add(uint64_t entries, uint64_t bytes);
  // Takes the line away until the next redraw.
  void Clear();

  // The text of the line, without "\r".
  std::string Line() const;

 private:
  std::string verb_;
  int fd_ = 2;
  bool shown_ = false;
  uint64_t after_ = kAfterMilliseconds;
  std::function<uint64_t()> now_;
  uint64_t start_ = 0;
  uint64_t lastDraw_ = 0;
  bool drawnOnce_ = false;
  size_t width_ = 0;  // bytes of the line on display; 0 when none
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t bytes_ = 0;
};

// One entry of a display counted as done, with `bytes`, when this goes out
// of scope, however the entry's handling ends. A null display counts nothing.
struct ProgressStep {
  Progress* progress = nullptr;
  uint64_t bytes = 0;
  ~ProgressStep() {
    if (progress != nullptr) progress->Add(1, bytes);
  }
};

// Takes away the progress line on display, if any.
void ClearProgressLine();

}  // namespace stowtool
