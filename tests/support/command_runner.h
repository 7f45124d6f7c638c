// Running a program as a user would from a shell, in a scratch home whose data folder holds
// the default hive, and collecting what it printed and how it exited.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace velmor::test {

struct CommandResult {
  int exit;
  std::string out;
  std::string err;
};

// `arg` as one word of a POSIX shell command line.
inline std::string ShellQuote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command line that runs `program` with `args` in `home`, with HOME pointed there and
// XDG_DATA_HOME at home/data (or unset, to test the fallback).
inline std::string HomeCommandLine(const ScratchFolder& home, const std::string& program,
                                   const std::vector<std::string>& args, bool withXdg = true) {
  std::string line = "cd " + ShellQuote(home.Path()) + " && env";
  line += withXdg ? " XDG_DATA_HOME=" + ShellQuote(home / "data") : " -u XDG_DATA_HOME";
  line += " HOME=" + ShellQuote(home.Path()) + " " + ShellQuote(program);
  for (const std::string& arg : args) line += " " + ShellQuote(arg);
  return line;
}

// Runs the command line; its output is caught in home/out.txt and home/err.txt.
inline CommandResult RunInHome(const ScratchFolder& home, const std::string& commandLine) {
  std::string line = commandLine + " > " + ShellQuote(home / "out.txt") + " 2> " + ShellQuote(home / "err.txt");
  int status = std::system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(home / "out.txt"),
          ReadBytes(home / "err.txt")};
}

}  // namespace velmor::test
