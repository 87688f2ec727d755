// Messages, exit statuses and output of stowtool and its mount.
//
// - Exit statuses: 0 success, 1 failure (for check: problems found), 2 usage
//   error (bad option, wrong operand count, a number out of range), 3 (check
//   only) the file cannot be read as a storage, 4 the output (standard output
//   or a host file the verb writes) could not be written.
// - Every failure is one line on standard error naming the verb, the file
//   and path (or operand) it concerns, and the reason, lower-case, with its
//   number. Names from a storage may hold any byte: messages and text
//   listings show control bytes as \xNN and a backslash as \\ so that each
//   stays on one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stowtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreadable = 3;
inline constexpr int kExitOutput = 4;

// A name made printable on one line (see the header comment).
std::string Printable(const std::string& name);

// Writes "stowtool VERB: SUBJECT: TEXT (error CODE)" to standard error.
void ReportError(const std::string& verb, const std::string& subject, int code);
// Writes "stowtool VERB: SUBJECT: TEXT" to standard error.
void ReportMessage(const std::string& verb, const std::string& subject, const std::string& text);

// Text put before the verb of every message ("stowtool LEAD VERB: ..."):
// empty for a verb run on its own; stowtool's batch sets "batch: line N: "
// while it runs line N. Program-wide, like the lock wait.
void SetMessageLead(const std::string& lead);
const std::string& MessageLead();

// Called before every message is written (null: nothing): a line that
// stands on the terminal in the meantime (stowtool's progress line) takes
// itself away there. Program-wide, like the lead.
void SetBeforeMessage(void (*hook)());

// Seconds since 1970 as ISO 8601 UTC, e.g. "2024-05-01T12:00:00Z".
std::string IsoTime(uint32_t seconds);

// Writes all bytes to a descriptor; false with errno on failure.
bool WriteAll(int fd, const void* data, size_t size);
// Text to standard output; false (errno set) when it could not be written.
bool Print(const std::string& text);
// Reports that standard output could not be written (errno); kExitOutput.
int OutputFailed(const std::string& verb);
// The reason text of a code, in the one style of every message: lower-case.
std::string ReasonText(int code);

// True when a name can be used as a single host file name: not empty, not
// "." or "..", no '/' and no NUL byte.
bool SafeHostName(const std::string& name);

}  // namespace stowtool
