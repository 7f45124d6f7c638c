/*
 * Turns a command's --hive or --registry option into an opened RegistrySession, printing each
 * refusal with its exit code. OpenRegistry and ReadRegistry both send --hive to OpenHiveOption,
 * which works on that file alone. Otherwise CheckHivePath validates the --registry name before the
 * session locks anything. HiveKeyArgument and AbsoluteFile shape the key paths and file names
 * those calls use.
 */
#include "tools/registry_choice.h"

#include <cstdio>
#include <filesystem>

#include "platform/host/text/text_unicode.h"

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
    // A reader stops here on a missing hive, while a writer goes on. newFolder is set when the
    // hive's absolute parent folder is missing too, e.g. out/reg.hive with no out folder. An empty
    // name (the default hive) leaves it false.
    if (!forChange && !std::filesystem::exists(path, ignored))
      return InputError(command, given, "does not exist (a command that only reads makes no registry)");
    const std::filesystem::path folder = std::filesystem::absolute(path, ignored).parent_path();
    newFolder = forChange && !std::filesystem::exists(folder, ignored);
  }
  return kExitOk;
}

// `--hive FILE`: the session works on that file alone, shown as HKLM\<its name>.
int OpenHiveOption(const char* command, const Arguments& parsed, bool forChange, RegistrySession& session) {
  const std::string file = parsed.Value("hive");
  if (file.empty()) return UsageError(command, "--hive needs a file name");
  if (parsed.Has("registry")) return UsageError(command, "give --registry or --hive, not both");
  std::error_code ignored;
  const bool exists = std::filesystem::exists(file, ignored);
  // An existing path must be a regular file. A missing one is refused only to a reader, since
  // OpenHiveFile makes it for a writer.
  if (exists ? !std::filesystem::is_regular_file(file, ignored) : !forChange)
    return InputError(command, file, exists ? "is not a file" : "does not exist");
  std::string error;
  // The session gets the absolute path, while the key name is taken from the file name as given.
  if (!session.OpenHiveFile(AbsoluteFile(file), HKEY_LOCAL_MACHINE, HiveFileKeyName(file), forChange, error))
    return CommandError(command, kExitUsage, error);
  return kExitOk;
}

}  // namespace

std::string AbsoluteFile(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // When the absolute path cannot be formed, the path comes back exactly as given.
  return error ? path : absolute.lexically_normal().string();
}

std::string HiveKeyArgument(const Arguments& parsed, const std::string& given) {
  if (!parsed.Has("hive")) return given;
  std::string key = "HKEY_LOCAL_MACHINE\\" + host::text::Utf16ToUtf8Lossy(HiveFileKeyName(parsed.Value("hive")));
  // Leading backslashes are dropped so the rest hangs once under the file's key. With the file's
  // key name K, \Microsoft gives HKEY_LOCAL_MACHINE\K\Microsoft, and an empty key gives
  // HKEY_LOCAL_MACHINE\K.
  std::string rest = given;
  while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
  return rest.empty() ? key : key + "\\" + rest;
}

int OpenRegistry(const char* command, const Arguments& parsed, bool forChange, RegistrySession& session) {
  if (parsed.Has("hive")) return OpenHiveOption(command, parsed, forChange, session);
  std::string given;
  bool newFolder = false;
  if (int code = CheckHivePath(command, parsed, forChange, given, newFolder)) return code;
  std::string error;
  if (!session.Open(given, forChange, error)) {
    return CommandError(command, kExitUsage, error);
  }
  // newFolder was judged before Open. The note is printed only after Open succeeded, so a refused
  // command claims no folder.
  if (newFolder) {
    std::error_code ignored;
    PrintLine("velmor " + std::string(command) + ": note: created the folder " +
              std::filesystem::absolute(given, ignored).parent_path().string() + " for the registry");
  }
  return kExitOk;
}

int ReadRegistry(const char* command, const Arguments& parsed, RegistrySession& session,
                 host::hive::StoredRegistry& registry) {
  // Always opens as a reader: --hive opens the file as a reader and takes its snapshot. Otherwise
  // CheckHivePath's reader checks apply before Read.
  if (parsed.Has("hive")) {
    if (int code = OpenHiveOption(command, parsed, false, session)) return code;
    registry = session.Snapshot();
    return kExitOk;
  }
  std::string given;
  bool newFolder = false;
  if (int code = CheckHivePath(command, parsed, false, given, newFolder)) return code;
  std::string error;
  if (!session.Read(given, registry, error)) return CommandError(command, kExitUsage, error);
  return kExitOk;
}

}  // namespace velmor::tools
