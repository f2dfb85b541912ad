#pragma once

// Reading the packaging files and running the tools that check them, for the tests of
// packaging/.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace marrick::packaging {

// A file of the source tree by its path from the root.
inline std::string SourcePath(const std::string& relative) {
  return std::string(MARRICK_SOURCE_DIR) + "/" + relative;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A shell command's exit status and what it wrote to standard output and standard error.
struct CommandResult {
  int status = -1;
  std::string output;
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A tool that scripts/setup.sh installs; a test that needs it fails without it.
inline bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name).status == 0;
}

}  // namespace marrick::packaging
