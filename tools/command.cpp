/*
 * Holds the command plumbing shared by every velmor command. ParseArguments turns a raw command
 * line into an Arguments value, and Has, Value and Values then search its ordered (name, value)
 * pairs. Fail and UsageError write one line to standard error and return the exit code the caller
 * passes on. FinishOutput turns a failed flush of standard output into kExitFailed, and ReadFile
 * loads a whole file. No state is kept between calls.
 */
#include "tools/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace velmor::tools {

namespace {
// Exact match on the bare name, since ParseArguments strips the leading dashes before looking it
// up.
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

// Keeps scanning after a match, so the last occurrence wins: "--registry a --registry b" gives
// "b".
std::string Arguments::Value(const std::string& name, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& option : options)
    if (option.first == name) value = option.second;
  return value;
}

// Every value in command-line order; a flag adds "" each time it appears, and an absent option
// gives an empty vector.
std::vector<std::string> Arguments::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& option : options)
    if (option.first == name) values.push_back(option.second);
  return values;
}

bool ParseArguments(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, size_t minPositional,
                    size_t maxPositional, Arguments& parsed, std::string& error) {
  // Reset first, so options from an earlier parse into the same object cannot survive.
  parsed = Arguments{};
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything shorter than two characters or not starting with "--" is positional, so "-" and
    // "-x" are kept rather than refused; after "--" every argument is positional.
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    size_t equals = arg.find('=');
    // For "--registry=a.hiv", equals is 10, so substr(2, 8) gives "registry" and the value is
    // "a.hiv"; without '=' the whole rest is the name.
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
  // Counts are checked only after every argument is read, so an option error is reported before a
  // count error.
  if (parsed.positional.size() < minPositional) {
    error = "missing argument";
    return false;
  }
  if (parsed.positional.size() > maxPositional) {
    // positional[maxPositional] is the first extra one: with a maximum of 1, "a b" reports 'b'.
    error = "unexpected argument '" + parsed.positional[maxPositional] + "'";
    return false;
  }
  return true;
}

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "velmor: %s\n", message.c_str());
  return code;
}

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "velmor %s: %s (see 'velmor %s --help')\n", command, message.c_str(),
               command);
  return kExitUsage;
}

int FinishOutput() {
  // ferror also catches an earlier failed write that set the stream's error flag, even if this
  // flush succeeds.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
  return Fail(kExitFailed, "cannot write the output");
}

bool ReadFile(const std::string& path, std::string& contents, std::string& error) {
  struct stat st;
  // stat first, so a missing file is reported with errno's message and a folder is refused before
  // any open.
  if (stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a folder";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only a hard read error counts; an empty file gives empty contents and true.
  if (in.bad()) {
    error = path + ": cannot read";
    return false;
  }
  contents = buffer.str();
  return true;
}

}  // namespace velmor::tools
