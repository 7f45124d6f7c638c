// The velmor command: one program, one subcommand per job. Each command lives in a file of
// its own (command_<name>.cpp) and is listed once in the table below.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "tools/common/command.h"
#include "tools/common/out_of_memory.h"
#include "tools/modules/module_crash.h"
#include "tools/shell/man_page.h"
#include "tools/shell/version_line.h"

namespace velmor::tools {
extern const Command kScriptCommand;
extern const Command kRegCommand;
extern const Command kRegisterCommand;
extern const Command kUnregisterCommand;
extern const Command kHarvestCommand;
extern const Command kCreateCommand;
extern const Command kCallCommand;
extern const Command kTypelibCommand;
extern const Command kResourcesCommand;
extern const Command kDemoCommand;
extern const Command kListCommand;
extern const Command kCompleteCommand;
}  // namespace velmor::tools

namespace {

using velmor::tools::Command;

// This order sets the overview's command list and the pages of help --man, and on a prefix match
// in Suggestion the earlier command wins. A command missing from this table can be neither run nor
// asked for by name in help.
const Command* const kCommands[] = {
    &velmor::tools::kScriptCommand,     &velmor::tools::kRegCommand,     &velmor::tools::kRegisterCommand,
    &velmor::tools::kUnregisterCommand, &velmor::tools::kHarvestCommand, &velmor::tools::kCreateCommand,
    &velmor::tools::kCallCommand,       &velmor::tools::kTypelibCommand, &velmor::tools::kResourcesCommand,
    &velmor::tools::kListCommand,       &velmor::tools::kDemoCommand,    &velmor::tools::kCompleteCommand,
};

// What exit 1 and 2 mean for each command, below the general table.
const char kExitByCommand[] =
    "  command       1: the operation failed            2: bad usage or unreadable input\n"
    "  register,     DllRegisterServer or Dll-          a missing module or one that does\n"
    "  unregister    UnregisterServer failed, or none,  not load, a damaged hive\n"
    "                or the module crashed\n"
    "  harvest       DllRegisterServer failed or none,  a missing module or one that does\n"
    "                a row the output cannot carry, or  not load\n"
    "                the module crashed\n"
    "  create        the class is not registered or     no class given, a damaged hive\n"
    "                created, a dispatch call failed,\n"
    "                or its server crashed\n"
    "  list          -                                  a damaged hive\n"
    "  typelib       -                                  a missing or damaged library\n"
    "  resources     -                                  a missing file or not a module\n"
    "  script        the script failed (FILE:LINE:COL   a missing script, a damaged hive\n"
    "                and the token where it stopped)\n"
    "  reg           no such key or value; the          a bad key path or type, a missing or\n"
    "                registry refused a change          damaged file or hive\n"
    "  call          the class cannot be created, or    bad usage, an argument that is not\n"
    "                a member call failed               a value, a damaged hive\n"
    "  demo          a step did not go as expected      a damaged hive\n"
    "  Running out of memory is exit 1 for every command.\n";

// Builds the whole help text: the fixed usage lines, one line per command from kCommands, the
// general exit table, the per-command exits and the environment. ManPage also takes this text as
// input when it builds the manual page.
std::string Overview() {
  std::string text =
      "usage: velmor [--registry FILE] COMMAND [OPTIONS] [ARGUMENTS]\n"
      "       velmor --version, -V\n"
      "       velmor --help, -h, help [COMMAND]\n"
      "       velmor help --man\n"
      "\n"
      "Works with the Torvane_VELMOR server and its registry on this machine, as regsvr32,\n"
      "reg.exe, an object viewer and a scripting client do on Windows. The registry lives in\n"
      "a hive file, by default $XDG_DATA_HOME/velmor/registry.hiv (else\n"
      "~/.local/share/velmor/registry.hiv; 'velmor reg path' prints it); --registry FILE,\n"
      "before the command or among its options, picks another. --version prints velmor's\n"
      "version, read from the module it runs; help --man prints this help as a manual page.\n"
      "\n"
      "commands:\n";
  for (const Command* command : kCommands) {
    char line[160];
    // The name is padded to 12 columns; snprintf cuts any line longer than 159 characters.
    std::snprintf(line, sizeof line, "  %-12s %s\n", command->name, command->summary);
    text += line;
  }
  text += std::string("\n") + velmor::tools::kExitStatusTable + "\n" + kExitByCommand +
          "\n"
          "environment:\n"
          "  XDG_DATA_HOME          the folder of the default registry (velmor/registry.hiv)\n"
          "  NO_COLOR               no colour in reports, even on a terminal\n"
          "  VELMOR_PROGRESS_AFTER  seconds of work before a progress line shows on a\n"
          "                         terminal (default 1)\n"
          "\n"
          "Run 'velmor COMMAND --help' for a command's options and an example.\n";
  return text;
}

// The manual page's date: the day of SOURCE_DATE_EPOCH when it is set (a reproducible
// build), else today.
std::string ManPageDate() {
  // A value with no leading number makes atoll return 0, so the page carries the date of time 0.
  // gmtime_r gives the same UTC day wherever the page is built.
  std::time_t when = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) when = std::time_t(std::atoll(epoch));
  std::tm day{};
  gmtime_r(&when, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

// The scan stops at "--", so a "--help" after it is an argument for the command, not a request for
// help.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// Letters to change, add or remove to turn one word into the other.
size_t EditDistance(const std::string& a, const std::string& b) {
  // Keeps a single row of the distance table: after pass i, row[j] is the distance between the
  // first i letters of a and the first j letters of b. For example, "regg" against "reg" gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's row[j-1], saved before this pass overwrites it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped name most likely meant: the nearest within two edits, or one that
// starts with it.
const Command* Suggestion(const std::string& name) {
  const Command* best = nullptr;
  // Starting at 3 admits only distances 0 to 2. A tie keeps the earlier command, since only a
  // strictly smaller distance replaces it. "regsiter" is 2 changes from "register", so that is the
  // suggestion.
  size_t bestDistance = 3;
  for (const Command* command : kCommands) {
    size_t distance = EditDistance(name, command->name);
    if (distance < bestDistance) {
      best = command;
      bestDistance = distance;
    }
  }
  // The prefix search runs only when nothing came within two edits. "typ" is 4 insertions from
  // "typelib" but is a prefix of it. A single letter is never matched this way.
  if (!best && name.size() >= 2)
    for (const Command* command : kCommands)
      if (std::string(command->name).compare(0, name.size(), name) == 0) return command;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the leading words are scanned for global options; every word after the command name goes
  // to the command untouched.
  std::vector<std::string> words(argv + 1, argv + argc);
  // Global options come before the command name.
  size_t next = 0;
  // Any word starting with "--registry" enters the loop. A word that is neither the exact option
  // nor its "=" form, such as "--registryx", ends the scan and then becomes the command name,
  // which is reported as an unknown option.
  while (next < words.size() && words[next].compare(0, 10, "--registry") == 0) {
    const std::string& word = words[next];
    if (word == "--registry") {
      if (next + 1 >= words.size()) {
        return velmor::tools::Fail(velmor::tools::kExitUsage,
                                   "option --registry needs a value (see 'velmor --help')");
      }
      velmor::tools::SetGlobalRegistry(words[next + 1]);
      next += 2;
    } else if (word.compare(0, 11, "--registry=") == 0) {
      velmor::tools::SetGlobalRegistry(word.substr(11));
      next += 1;
    } else {
      break;
    }
  }
  if (next >= words.size()) {
    // Bad usage is one line, like every other; the overview is what --help is for.
    return velmor::tools::Fail(velmor::tools::kExitUsage, "missing command (see 'velmor --help')");
  }
  std::string name = words[next];
  std::vector<std::string> args(words.begin() + next + 1, words.end());
  // --version and -V are recognised only in command position, after any --registry options.
  if (name == "--version" || name == "-V") {
    std::printf("%s\n", velmor::tools::VersionLine().c_str());
    return velmor::tools::FinishOutput(nullptr);
  }
  // This matches only a bare "help --man". "help --man X" falls through: --man becomes the name to
  // look up and ends as an unknown option.
  if (name == "help" && args.size() == 1 && args[0] == "--man") {
    const std::string page =
        velmor::tools::ManPage(Overview(), std::vector<const Command*>(std::begin(kCommands), std::end(kCommands)),
                               velmor::tools::VersionLine(false), ManPageDate());
    std::fputs(page.c_str(), stdout);
    return velmor::tools::FinishOutput(nullptr);
  }
  if (name == "--help" || name == "-h" || name == "help") {
    // "help COMMAND" prints that command's help. An unknown COMMAND leaves name set to that word
    // and falls through to the lookup below, so "help regg" reports "unknown command 'regg'" and
    // suggests "reg".
    if (name == "help" && !args.empty())
      name = args[0];
    else {
      std::fputs(Overview().c_str(), stdout);
      return velmor::tools::FinishOutput(nullptr);
    }
    for (const Command* command : kCommands) {
      if (name == command->name) {
        std::fputs(command->help, stdout);
        return velmor::tools::FinishOutput(command->name);
      }
    }
  }
  for (const Command* command : kCommands) {
    if (name != command->name) continue;
    // Help wins over running: "velmor reg x --help" prints reg's help and runs nothing.
    if (AsksForHelp(args)) {
      std::fputs(command->help, stdout);
      return velmor::tools::FinishOutput(command->name);
    }
    // Reporting starts only once a command really runs, so help, version and usage errors never
    // start it.
    velmor::tools::StartMemoryReporting(command->name);
    velmor::tools::StartCrashReporting(command->name);
    // Only std::bad_alloc is caught; running out of memory anywhere in a command is reported here
    // by ReportOutOfMemory.
    try {
      return command->run(args);
    } catch (const std::bad_alloc&) {
      return velmor::tools::ReportOutOfMemory();
    }
  }
  using velmor::tools::Fail;
  using velmor::tools::kExitUsage;
  // An unmatched word starting with '-' is reported as an option, with no suggestion.
  if (!name.empty() && name[0] == '-')
    return Fail(kExitUsage, "unknown option " + name + " (see 'velmor --help')");
  if (const Command* suggestion = Suggestion(name))
    return Fail(kExitUsage,
                "unknown command '" + name + "'; did you mean '" + suggestion->name + "'? (see 'velmor --help')");
  return Fail(kExitUsage, "unknown command '" + name + "' (see 'velmor --help')");
}
