// The velmor command: one program, one subcommand per job. Each command lives in a file of
// its own (command_<name>.cpp) and is listed once in the table below.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/command.h"

namespace velmor::tools {
extern const Command kScriptCommand;
extern const Command kRegCommand;
extern const Command kRegisterCommand;
extern const Command kUnregisterCommand;
extern const Command kCreateCommand;
extern const Command kCallCommand;
extern const Command kTypelibCommand;
extern const Command kResourcesCommand;
extern const Command kDemoCommand;
}  // namespace velmor::tools

namespace {

using velmor::tools::Command;

const Command* const kCommands[] = {
    &velmor::tools::kScriptCommand,
    &velmor::tools::kRegCommand,
    &velmor::tools::kRegisterCommand,
    &velmor::tools::kUnregisterCommand,
    &velmor::tools::kCreateCommand,
    &velmor::tools::kCallCommand,
    &velmor::tools::kTypelibCommand,
    &velmor::tools::kResourcesCommand,
    &velmor::tools::kDemoCommand,
};

void PrintOverview(FILE* out) {
  std::fprintf(out,
               "usage: velmor COMMAND [OPTIONS] [ARGUMENTS]\n\n"
               "Works with the Torvane_VELMOR server and its registry on this machine. The\n"
               "registry lives in a hive file, by default $XDG_DATA_HOME/velmor/registry.hiv\n"
               "(else ~/.local/share/velmor/registry.hiv); --registry FILE picks another.\n\n"
               "commands:\n");
  for (const Command* command : kCommands)
    std::fprintf(out, "  %-12s %s\n", command->name, command->summary);
  std::fprintf(out, "\nRun 'velmor COMMAND --help' for a command's options and an example.\n");
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Bad usage is one line, like every other; the overview is what --help is for.
    std::fprintf(stderr, "velmor: missing command (see 'velmor --help')\n");
    return velmor::tools::kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2) name = argv[2];
    else {
      PrintOverview(stdout);
      return velmor::tools::kExitOk;
    }
    for (const Command* command : kCommands) {
      if (name == command->name) {
        std::fputs(command->help, stdout);
        return velmor::tools::kExitOk;
      }
    }
  }
  for (const Command* command : kCommands) {
    if (name != command->name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    if (AsksForHelp(args)) {
      std::fputs(command->help, stdout);
      return velmor::tools::kExitOk;
    }
    return command->run(args);
  }
  std::fprintf(stderr, "velmor: unknown command '%s' (see 'velmor --help')\n", name.c_str());
  return velmor::tools::kExitUsage;
}
