// What every velmor command is made of, and the helpers they share: argument parsing, the
// exit codes, and error reporting.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmor::tools {

// Exit codes: the work was done; the work ran and failed (a failing script, say); the
// command was not run at all (bad usage, a missing or unreadable file, a refused hive).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Command {
  const char* name;
  const char* summary;  // one line, for `velmor --help`
  const char* help;     // usage, explanation and an example, for `velmor NAME --help`
  int (*run)(const std::vector<std::string>& args);
};

// A command line after option parsing. Options keep their order; a flag has an empty value.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;

  bool Has(const std::string& name) const;
  // The last value given for the option, or `fallback`.
  std::string Value(const std::string& name, const std::string& fallback = "") const;
  std::vector<std::string> Values(const std::string& name) const;
};

// Splits `args` into options and positional arguments. `flags` are options without a value,
// `valued` take one (`--name VALUE` or `--name=VALUE`); "--" ends the options. Anything else
// that starts with "--" is refused, as is a count of positional arguments outside
// [minPositional, maxPositional].
bool ParseArguments(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, size_t minPositional,
                    size_t maxPositional, Arguments& parsed, std::string& error);

// Prints "velmor: MESSAGE" on standard error and returns `code`.
int Fail(int code, const std::string& message);
// For bad usage: the message and a pointer to the command's help; returns kExitUsage.
int UsageError(const char* command, const std::string& message);

// The end of a command that prints a report: kExitOk once standard output has taken all of
// it, else a failure (a full disk or a closed pipe must not pass for a finished report).
int FinishOutput();

// Reads a whole file; false with `error` naming the file.
bool ReadFile(const std::string& path, std::string& contents, std::string& error);

}  // namespace velmor::tools
