// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProgramResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string standardOutput;
  std::string standardError;
};

// Runs program with the arguments in workingDirectory, standard input closed.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory);

}  // namespace test_support
