// Child processes for tests: see run_program.hpp.
#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace test_support {
namespace {

// Setup failures in the parent abort the test process instead of returning a result.
[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory) {
  int out[2];
  int err[2];
  // O_CLOEXEC closes the child's copies of all four pipe ends at execv. Only the dup2 copies on 1
  // and 2 survive, because dup2 clears the flag on the new descriptor.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) Fail("pipe2");

  // argv is built before fork, so the child does not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    int devNull = ::open("/dev/null", O_RDONLY);
    // Any setup failure, or a failed execv, exits with 127. This looks the same as the program
    // itself exiting with 127.
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
        ::chdir(workingDirectory.c_str()) != 0)
      ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  ProgramResult result;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int openPipes = 2;
  // Both pipes are drained together, so a child that fills one pipe is never blocked while the
  // parent waits on the other. A pipe counts as closed once read returns end of file or an error
  // other than EINTR.
  while (openPipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe that is already closed has fd -1, and poll ignores it as well.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) Fail("waitpid");
  // A child ended by a signal reports -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace test_support
