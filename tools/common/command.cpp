/*
 * Parses each command's arguments into options and positional words, and prints the one-line
 * errors whose return values become the exit status. A `--registry` path stored by
 * SetGlobalRegistry sits in file-level state, and every later ParseArguments call that accepts
 * that option and was not given it receives it, so it has to be set before the command parses.
 * ExpandAliases works on the raw words and runs ahead of ParseArguments. StatInputFile and
 * ReadFile turn errno into FileErrorText's wording for the caller to pass on.
 */
#include "tools/common/command.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/host/text/one_line.h"
#include "tools/common/hresult_names.h"

namespace velmor::tools {

namespace {
// Empty until SetGlobalRegistry sets it; every later ParseArguments call reads it.
std::optional<std::string> globalRegistry;

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}
}  // namespace

bool Arguments::Has(const std::string& name) const {
  for (const auto& option : options)
    if (option.first == name) return true;
  return false;
}

// Scans every option without stopping, so the last occurrence wins: "--out a --out b" gives "b",
// and a flag gives "".
std::string Arguments::Value(const std::string& name, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& option : options)
    if (option.first == name) value = option.second;
  return value;
}

std::vector<std::string> Arguments::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& option : options)
    if (option.first == name) values.push_back(option.second);
  return values;
}

bool ParseArguments(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, size_t minPositional, size_t maxPositional,
                    Arguments& parsed, std::string& error) {
  // Cleared first, so nothing from an earlier or failed parse carries over.
  parsed = Arguments{};
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" (standard input), a word not starting with '-', and every word after "--" are
    // positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    // Single-dash words such as "-v" are refused rather than taken as file names.
    if (arg[1] != '-') {
      error = "unknown option " + arg;
      return false;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    size_t equals = arg.find('=');
    // For "--out=x", `equals` is 5, so the name is the three characters from index 2, "out";
    // without '=' the name is everything after the dashes.
    std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (Contains(flags, name)) {
      if (equals != std::string::npos) {
        error = "option --" + name + " takes no value";
        return false;
      }
      parsed.options.emplace_back(name, "");
    } else if (Contains(valued, name)) {
      if (equals != std::string::npos) {
        parsed.options.emplace_back(name, arg.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, so "--out -" gives "-" and "--out --x"
        // gives "--x".
        parsed.options.emplace_back(name, args[++i]);
      } else {
        error = "option --" + name + " needs a value";
        return false;
      }
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  // Added after parsing, so a --registry on the command line wins over the global one, and a
  // command that takes no --registry never sees it.
  if (globalRegistry && Contains(valued, "registry") && !parsed.Has("registry"))
    parsed.options.emplace_back("registry", *globalRegistry);
  if (parsed.positional.size() < minPositional) {
    error = "missing argument";
    return false;
  }
  if (parsed.positional.size() > maxPositional) {
    // positional[maxPositional] is the first word past the limit: with a maximum of 1 and the
    // words a b c, it quotes 'b'.
    error = "unexpected argument '" + parsed.positional[maxPositional] + "'";
    return false;
  }
  return true;
}

void PrintLine(const std::string& line) {
  // OneLine escapes control characters, so a quoted path that holds a newline cannot split the
  // message.
  const std::string shown = host::text::OneLine(line) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
}

int Fail(int code, const std::string& message) {
  PrintLine("velmor: " + message);
  return code;
}

int UsageError(const char* command, const std::string& message) {
  PrintLine("velmor " + std::string(command) + ": " + message + " (see 'velmor " + command + " --help')");
  return kExitUsage;
}

int CommandError(const char* command, int code, const std::string& message) {
  PrintLine("velmor " + std::string(command) + ": " + message);
  return code;
}

int InputError(const char* command, const std::string& subject, const std::string& why) {
  PrintLine("velmor " + std::string(command) + ": " + subject + ": " + why);
  return kExitUsage;
}

int OperationFailed(const char* command, const std::string& what, HRESULT result) {
  PrintLine("velmor " + std::string(command) + ": " + what + ": " + FormatHResult(result));
  return kExitFailed;
}

const char kExitStatusTable[] =
    "exit status, the same for every command:\n"
    "  0  done\n"
    "  1  the operation ran and failed; one line on standard error says what failed,\n"
    "     with its result code as 0x%08X and the code's name\n"
    "  2  bad usage or unreadable input, nothing was done; one line on standard error\n"
    "     names the argument or file and says why\n"
    "A failing command prints nothing on standard output.\n";

void SetGlobalRegistry(const std::string& path) { globalRegistry = path; }
const std::optional<std::string>& GlobalRegistry() { return globalRegistry; }

std::vector<std::string> ExpandAliases(const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::vector<std::string> expanded;
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    std::string word = arg;
    // Set before the alias check, so "--" itself and every word after it pass through unchanged.
    if (arg == "--") optionsEnded = true;
    if (!optionsEnded)
      for (const auto& [alias, option] : aliases)
        if (arg == alias) word = option;
    expanded.push_back(word);
  }
  return expanded;
}

std::string FileErrorText(int errorNumber) {
  switch (errorNumber) {
    case ENOENT: return "does not exist";
    case ENOTDIR: return "a folder on its path is a file";
    case EACCES: return "permission denied";
    case EISDIR: return "is a folder";
    // Other error numbers fall back to the C library's own wording.
    default: return std::strerror(errorNumber);
  }
}

int FinishOutput(const char* command) {
  // fflush pushes out what is still buffered and ferror catches any earlier failed write, so a
  // full disk or a closed pipe becomes exit 1.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
  // A null command gives the plain "velmor: ..." prefix.
  return command ? CommandError(command, kExitFailed, "cannot write the output")
                 : Fail(kExitFailed, "cannot write the output");
}

bool StatInputFile(const std::string& path, struct stat& st, std::string& error) {
  // stat follows symbolic links, so a link to a file passes and a link to a folder is refused.
  if (stat(path.c_str(), &st) != 0) {
    error = path + ": " + FileErrorText(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a folder";
    return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string& contents, std::string& error) {
  // Standard input is not checked with stat; only a hard read error (badbit) fails it, and empty
  // input gives empty contents.
  if (path == "-") {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    if (std::cin.bad()) {
      error = "standard input: cannot read";
      return false;
    }
    contents = buffer.str();
    return true;
  }
  struct stat st;
  // Checked first, so a missing file or a folder gets a named reason rather than only "cannot
  // open".
  if (!StatInputFile(path, st, error)) return false;
  // Binary mode keeps the bytes exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = path + ": cannot read";
    return false;
  }
  contents = buffer.str();
  return true;
}

}  // namespace velmor::tools
