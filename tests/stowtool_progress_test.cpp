// The progress line of long runs. The unit with a clock the test moves and
// a pipe for the terminal: nothing before the threshold or when not shown,
// redraws bounded in rate, a shorter line padded, the line taken away before
// a message and at the end. Then stowtool itself under a real
// pseudo-terminal, the threshold set to 0 by its environment knob: the line
// appears and is taken away, before a message too, and never with -q or when
// standard error is not a terminal.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "access/messages.hpp"
#include "stowtool/progress.hpp"
#include "tests/support/stowtool_fixture.hpp"

extern char** environ;

namespace {

using stowtool::Progress;

// A pipe standing in for the terminal; what was written so far.
class FakeTerminal {
 public:
  FakeTerminal() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~FakeTerminal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string Take() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Cleared(size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

TEST(ProgressLine, AppearsAfterTheThresholdAtABoundedRateAndIsClearedAtTheEnd) {
  FakeTerminal terminal;
  uint64_t now = 5000;
  const std::string first = "put: 2/5 entries, 1000 bytes";
  {
    Progress progress("put", terminal.fd(), true, 1000, [&] { return now; });
    progress.SetTotal(5);
    now += 999;
    progress.Add(1, 400);
    EXPECT_EQ(terminal.Take(), "");  // not a second yet
    now += 1;
    progress.Add(1, 600);
    EXPECT_EQ(terminal.Take(), "\r" + first);
    // Within kRedrawMilliseconds nothing more, however many updates.
    for (int i = 0; i < 1000; ++i) progress.Add(0, 0);
    now += Progress::kRedrawMilliseconds - 1;
    progress.Add(1, 0);
    EXPECT_EQ(terminal.Take(), "");
    // 1.1K is shorter than 1000: the old tail is covered.
    now += 1;
    progress.Add(1, 100);
    EXPECT_EQ(terminal.Take(), "\rput: 4/5 entries, 1.1K bytes" + std::string(first.size() - 28, ' '));
  }
  EXPECT_EQ(terminal.Take(), Cleared(first.size()));
}

TEST(ProgressLine, NothingWhenNotShownOrWhenAnotherIsActive) {
  FakeTerminal terminal;
  uint64_t now = 0;
  {
    Progress hidden("get", terminal.fd(), false, 0, [&] { return now; });
    hidden.Add(3, 3000);
    hidden.Clear();
  }
  EXPECT_EQ(terminal.Take(), "");
  {
    Progress outer("get", terminal.fd(), true, 0, [&] { return now; });
    Progress inner("put", terminal.fd(), true, 0, [&] { return now; });
    inner.Add(1, 1);
    EXPECT_EQ(terminal.Take(), "");
    outer.Add(3, 12);
    EXPECT_EQ(terminal.Take(), "\rget: 3 entries, 12 bytes");  // no total given
  }
  EXPECT_EQ(terminal.Take(), Cleared(std::string("get: 3 entries, 12 bytes").size()));
}

// A message goes through messages.hpp, which takes the line away first; the
// next update draws it again.
TEST(ProgressLine, IsTakenAwayBeforeAMessage) {
  FakeTerminal terminal;
  const int savedError = ::dup(STDERR_FILENO);
  ASSERT_GE(savedError, 0);
  ASSERT_EQ(::dup2(terminal.fd(), STDERR_FILENO), STDERR_FILENO);
  uint64_t now = 0;
  std::string written;
  {
    Progress progress("import", STDERR_FILENO, true, 0, [&] { return now; });
    progress.SetTotal(2);
    progress.Add(1, 7);
    stowtool::ReportMessage("import", "b.png", "not a picture");
    now += Progress::kRedrawMilliseconds;
    progress.Add(1, 7);
  }
  stowtool::ReportMessage("import", "c.png", "after the end");
  written = terminal.Take();
  ::dup2(savedError, STDERR_FILENO);
  ::close(savedError);
  const std::string line = "import: 1/2 entries, 7 bytes";
  EXPECT_EQ(written, "\r" + line + Cleared(line.size()) + "stowtool import: b.png: not a picture\n" +
                         "\rimport: 2/2 entries, 14 bytes" + Cleared(line.size() + 1) +
                         "stowtool import: c.png: after the end\n");
}

class ProgressRun : public test_support::StowtoolFixture {
 protected:
  void SetUp() override {
    Ok({"new", "s.dat"});
    ::mkdir(dir_.File("tree").c_str(), 0777);
    ::mkdir(dir_.File("tree/sub").c_str(), 0777);
    test_support::WriteFileText(dir_.File("tree/one"), "one");
    test_support::WriteFileText(dir_.File("tree/sub/two"), "two!");
    test_support::WriteIcon(dir_.File("a.ico"), test_support::KnownIcon());
  }

  // Runs stowtool with standard input, output and error on a new
  // pseudo-terminal and STOWTOOL_PROGRESS_AFTER_MS=0; all it wrote there
  // (the terminal turns "\n" into "\r\n"), and its status in `status`.
  std::string OnTerminal(const std::vector<std::string>& arguments, int& status) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    std::vector<std::string> words = {STOWTOOL_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings = {"STOWTOOL_PROGRESS_AFTER_MS=0"};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("STOWTOOL_PROGRESS_AFTER_MS=", 0) != 0) settings.push_back(*e);
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    const std::string folder = dir_.path();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) {
        text.append(buffer, size_t(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EIO: the last holder of the terminal's other side is gone
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ::close(master);
    return text;
  }
};

TEST_F(ProgressRun, ShowsTheLineOnATerminalAndTakesItAway) {
  int status = -1;
  std::string text = OnTerminal({"put", "-r", "tree", "s.dat~T"}, status);
  EXPECT_EQ(status, 0);
  // The first file's line at once (threshold 0); later redraws depend on
  // the clock; the end takes the line away.
  EXPECT_EQ(text.rfind("\rput: 1/2 entries, 3 bytes", 0), 0u) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("^(\\rput: [12]/2 entries, [37] bytes *)+\\r +\\r$"))) << text;
  EXPECT_EQ(Ok({"cat", "s.dat~T~sub~two"}), "two!");

  // A message stands on a line of its own: the progress line went first.
  text = OnTerminal({"import", "s.dat", "a.ico", "missing.ico"}, status);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^\\rimport: 1/2 entries, [0-9]+ bytes\\r +\\rstowtool import: missing\\.ico: [^\\r\\n]*\\r\\n"
                       "(\\rimport: 2/2 entries, [0-9.K]+ bytes *)?(\\r +\\r)?$")))
      << text;

  // get -r, with its -v lines on the same terminal.
  text = OnTerminal({"get", "-r", "-v", "s.dat~T", "out"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_search(text, std::regex("^s\\.dat~T~one -> out/one\\r\\n\\rget: 1/2 entries, 3 bytes\\r +\\r"
                                                 "s\\.dat~T~sub~two -> out/sub/two\\r\\n(\\rget: 2/2 entries, 7 bytes *\\r +\\r)?$")))
      << text;
}

TEST_F(ProgressRun, NeverWithQuietNorWhenStandardErrorIsNoTerminal) {
  int status = -1;
  EXPECT_EQ(OnTerminal({"put", "-q", "-r", "tree", "s.dat~T"}, status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(OnTerminal({"get", "-q", "-r", "s.dat~T", "out"}, status), "");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(::setenv("STOWTOOL_PROGRESS_AFTER_MS", "0", 1), 0);
  const test_support::ProgramResult piped = Stow({"put", "-r", "tree", "s.dat~U"});
  ::unsetenv("STOWTOOL_PROGRESS_AFTER_MS");
  EXPECT_EQ(piped.exitStatus, 0);
  EXPECT_EQ(piped.standardError, "");
  EXPECT_EQ(piped.standardOutput, "");
}

}  // namespace

#endif
