// The time the library stamps into a storage: the header's created and
// modified times and every inode's.
//
// - Stamps are unsigned 32-bit seconds since 1970. By default they are the
//   clock's, truncated to 32 bits.
// - UI_STORAGE::fixedTime, when not negative, replaces the clock for every
//   stamp, clamped to 4,294,967,295: a storage made twice from the same
//   inputs then has the same bytes. UseSourceDateEpoch sets it from the
//   environment variable SOURCE_DATE_EPOCH, the convention build tools
//   follow for output that must not depend on when it was built.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

int64_t UI_STORAGE::fixedTime = -1;

uint32_t UI_STORAGE::CurrentTime() {
  if (fixedTime >= 0) return fixedTime > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(fixedTime);
  return static_cast<uint32_t>(std::time(nullptr));
}

int UI_STORAGE::ParseStampTime(const char* text, int64_t& seconds) {
  if (text == nullptr || *text == '\0') return EINVAL;
  const char* digits = text;
  const bool negative = *digits == '-';
  if (negative) ++digits;
  if (*digits == '\0') return EINVAL;
  int64_t value = 0;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return EINVAL;
    // Anything past the format's range clamps to its end; stop counting there.
    if (value <= int64_t{UINT32_MAX}) value = value * 10 + (*c - '0');
  }
  seconds = negative ? 0 : value > int64_t{UINT32_MAX} ? int64_t{UINT32_MAX} : value;
  return 0;
}

int UI_STORAGE::UseSourceDateEpoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return 0;
  int64_t seconds = 0;
  if (ParseStampTime(text, seconds) != 0) return -1;
  fixedTime = seconds;
  return 0;
}

namespace storage {
uint32_t Now() { return UI_STORAGE::CurrentTime(); }
}  // namespace storage
