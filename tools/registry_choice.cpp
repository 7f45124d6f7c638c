#include "tools/registry_choice.h"

#include <cstdio>
#include <filesystem>

namespace velmor::tools {
namespace {

// The checks every command makes of the hive it is given, before it locks it: an empty file
// name is bad usage, and a reader refuses a hive that does not exist. `newFolder` tells a
// writer that the hive's folder will be made. kExitOk, or the exit code with its line printed.
int CheckHivePath(const char* command, const Arguments& parsed, bool forChange, std::string& given,
                  bool& newFolder) {
  std::string error;
  if (!HivePathOption(parsed, given, error)) return UsageError(command, error);
  std::error_code ignored;
  newFolder = false;
  if (!given.empty()) {
    const std::filesystem::path path(given);
    if (!forChange && !std::filesystem::exists(path, ignored))
      return InputError(command, given, "does not exist (a command that only reads makes no registry)");
    const std::filesystem::path folder = std::filesystem::absolute(path, ignored).parent_path();
    newFolder = forChange && !std::filesystem::exists(folder, ignored);
  }
  return kExitOk;
}

}  // namespace

int OpenRegistry(const char* command, const Arguments& parsed, bool forChange,
                 RegistrySession& session) {
  std::string given;
  bool newFolder = false;
  if (int code = CheckHivePath(command, parsed, forChange, given, newFolder)) return code;
  std::string error;
  if (!session.Open(given, forChange, error)) {
    return CommandError(command, kExitUsage, error);
  }
  if (newFolder) {
    std::error_code ignored;
    std::fprintf(stderr, "velmor %s: note: created the folder %s for the registry\n", command,
                 std::filesystem::absolute(given, ignored).parent_path().c_str());
  }
  return kExitOk;
}

int ReadRegistry(const char* command, const Arguments& parsed, RegistrySession& session,
                 host::hive::StoredRegistry& registry) {
  std::string given;
  bool newFolder = false;
  if (int code = CheckHivePath(command, parsed, false, given, newFolder)) return code;
  std::string error;
  if (!session.Read(given, registry, error)) return CommandError(command, kExitUsage, error);
  return kExitOk;
}

}  // namespace velmor::tools
