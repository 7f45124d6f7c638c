// What every velmor command is made of, and the helpers they share: argument parsing, the
// exit codes, and error reporting.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velmor::tools {

// The contract every command keeps, shown in `velmor --help` and the README:
//   0  done;
//   1  the operation ran and failed: one line on standard error saying what failed, with the
//      result code as 0x%08X and its name (OperationFailed);
//   2  not run: bad usage or unreadable input, one line on standard error naming the argument
//      or file and why (UsageError, InputError).
// A command that fails prints nothing on standard output, so a script that pipes a report
// never takes half of one for the whole.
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
// that starts with "-" (other than "-" itself, standard input) is refused, so that a
// mistyped option is never taken for a file name; so is a count of positional arguments
// outside [minPositional, maxPositional].
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                                  const std::vector<std::string>& valued, size_t minPositional,
                                  size_t maxPositional, Arguments& parsed, std::string& error);

// Every line these print stays one line: control characters in a path or a name they quote
// are shown escaped (\n, \t, \xHH).
//
// Prints `line` on standard error as one line: a note or a warning.
void PrintLine(const std::string& line);
// Prints "velmor: MESSAGE" on standard error and returns `code`.
int Fail(int code, const std::string& message);
// "velmor COMMAND: MESSAGE" on standard error; returns `code`. For the failures that carry
// their own wording (a hive that cannot be saved, say).
int CommandError(const char* command, int code, const std::string& message);
// For bad usage: the message and a pointer to the command's help; returns kExitUsage.
int UsageError(const char* command, const std::string& message);
// For input the command cannot take (a missing, unreadable or damaged file, a key path it
// cannot parse): "velmor COMMAND: SUBJECT: WHY"; returns kExitUsage.
int InputError(const char* command, const std::string& subject, const std::string& why);
// For an operation that ran and failed: "velmor COMMAND: WHAT: 0x80020009 DISP_E_EXCEPTION";
// returns kExitFailed.
int OperationFailed(const char* command, const std::string& what, HRESULT result);

// The table of exit codes, as `velmor --help` prints it.
extern const char kExitStatusTable[];

// `--registry FILE` given before the command name. ParseArguments hands it to every command
// that takes --registry and was not given its own.
void SetGlobalRegistry(const std::string& path);
const std::optional<std::string>& GlobalRegistry();

// Rewrites exact words of a command line to the options they stand for (regsvr32's "/s" as
// "--quiet", say), up to a "--".
std::vector<std::string> ExpandAliases(const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& aliases);

// The end of a command that prints a report: kExitOk once standard output has taken all of
// it, else a failure (a full disk or a closed pipe must not pass for a finished report),
// "velmor COMMAND: cannot write the output".
int FinishOutput(const char* command);

// Checks that `path` names a file that can be read (it exists and is no folder) and fills `st`;
// false with `error` naming the file and why.
[[nodiscard]] bool StatInputFile(const std::string& path, struct stat& st, std::string& error);
// Reads a whole file, or standard input for "-"; false with `error` naming the file and why
// ("does not exist", "is a folder", ...).
[[nodiscard]] bool ReadFile(const std::string& path, std::string& contents, std::string& error);
// The reason a file cannot be opened, in words: "does not exist" for ENOENT, and so on.
std::string FileErrorText(int errorNumber);

}  // namespace velmor::tools
