#include "tools/registry_choice.h"

#include <cstdio>
#include <filesystem>

namespace velmor::tools {

int OpenRegistry(const char* command, const Arguments& parsed, bool forChange,
                 RegistrySession& session) {
  const std::string given = parsed.Value("registry");
  std::error_code ignored;
  bool newFolder = false;
  if (!given.empty()) {
    const std::filesystem::path path(given);
    if (!forChange && !std::filesystem::exists(path, ignored))
      return InputError(command, given, "does not exist (a command that only reads makes no registry)");
    const std::filesystem::path folder = std::filesystem::absolute(path, ignored).parent_path();
    newFolder = forChange && !std::filesystem::exists(folder, ignored);
  }
  std::string error;
  if (!session.Open(given, forChange, error)) {
    return CommandError(command, kExitUsage, error);
  }
  if (newFolder)
    std::fprintf(stderr, "velmor %s: note: created the folder %s for the registry\n", command,
                 std::filesystem::absolute(given, ignored).parent_path().c_str());
  return kExitOk;
}

}  // namespace velmor::tools
