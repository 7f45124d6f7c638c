#include "tools/registry/registry_choice.h"

#include <filesystem>

#include "platform/host/text/text_unicode.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {
namespace {

// The checks every command makes of the hive it is given, before it locks it: an empty file
// name is bad usage. A reader of a hive that does not exist yet reads the fresh registry a
// writer would start it with, and makes nothing. `newFolder` tells a writer that the hive's
// folder will be made. kExitOk, or the exit code with its line printed.
int CheckHivePath(const char* command, const Arguments& parsed, bool forChange, std::string& given,
                  bool& newFolder) {
  std::string error;
  if (!HivePathOption(parsed, given, error)) return UsageError(command, error);
  std::error_code ignored;
  newFolder = false;
  if (!given.empty()) {
    const std::filesystem::path path(given);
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
  if (exists ? !std::filesystem::is_regular_file(file, ignored) : !forChange)
    return InputError(command, file, exists ? "is not a file" : "does not exist");
  std::string error;
  if (!session.OpenHiveFile(AbsoluteFile(file), HKEY_LOCAL_MACHINE, HiveFileKeyName(file), forChange, error))
    return CommandError(command, kExitUsage, error);
  return kExitOk;
}

}  // namespace

std::string AbsoluteFile(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

bool HiveKeyArgument(const Arguments& parsed, const std::string& given, std::string& key, std::string& error) {
  key = given;
  if (!parsed.Has("hive")) return true;
  const std::string name = host::text::Utf16ToUtf8Lossy(HiveFileKeyName(parsed.Value("hive")));
  key = "HKEY_LOCAL_MACHINE\\" + name;
  std::string rest = given;
  while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
  // A key as velmor shows the file's keys: its root and the file's name first.
  const size_t first = rest.find('\\');
  RootName root{};
  if (LookupRootName(rest.substr(0, first), root)) {
    const size_t second = first == std::string::npos ? first : rest.find('\\', first + 1);
    const std::string top = first == std::string::npos ? "" : rest.substr(first + 1, second - first - 1);
    std::u16string wideTop;
    host::text::Utf8ToUtf16(top, wideTop);
    if (root.key != HKEY_LOCAL_MACHINE || !SameKeyName(wideTop, HiveFileKeyName(parsed.Value("hive")))) {
      error = "not a key of " + parsed.Value("hive") + ", which is shown as " + key +
              " (give a path inside the hive, or a key below " + key + ")";
      return false;
    }
    rest = second == std::string::npos ? "" : rest.substr(second + 1);
  }
  if (!rest.empty()) key += "\\" + rest;
  return true;
}

namespace {

// Whether the registry a command opened is one it changes: a strict reader's defect met then
// stops it, where a reader is only warned.
bool changing = false;

}  // namespace

int CheckDamage(const char* command, bool salvaging) {
  const std::vector<host::hive::HiveDamage> damage = host::hive::TakeHiveDamage();
  // What keeps part of a hive from being read: the command fails, unless it salvages.
  for (const host::hive::HiveDamage& place : damage) {
    if (place.readable) continue;
    if (!salvaging)
      return CommandError(command, kExitUsage, place.hive + ": not a registry hive, or a damaged one: " + place.what);
    PrintLine("velmor " + std::string(command) + ": damaged: " + place.hive + ": " + place.what);
  }
  // What a strict reader refuses but keeps nothing from being read: said once a hive; a hive
  // so damaged is never written.
  for (const host::hive::HiveDamage& place : damage) {
    if (!place.readable) continue;
    if (changing)
      return CommandError(command, kExitUsage,
                          place.hive + ": " + place.what + " (" + host::hive::kDefectRefusal + ")");
    PrintLine("velmor: warning: " + place.hive + ": " + place.what +
              " (read as it is; velmor does not write a hive damaged so)");
  }
  return kExitOk;
}

int OpenRegistry(const char* command, const Arguments& parsed, bool forChange, RegistrySession& session) {
  int code = kExitOk;
  bool newFolder = false;
  std::string given;
  if (parsed.Has("hive")) {
    code = OpenHiveOption(command, parsed, forChange, session);
  } else if (!(code = CheckHivePath(command, parsed, forChange, given, newFolder))) {
    std::string error;
    if (!session.Open(given, forChange, error)) code = CommandError(command, kExitUsage, error);
  }
  if (code) return code;
  changing = session.Writes();
  if (newFolder) {
    std::error_code ignored;
    PrintLine("velmor " + std::string(command) + ": note: created the folder " +
              std::filesystem::absolute(given, ignored).parent_path().string() + " for the registry");
  }
  for (const std::string& note : session.Notes()) PrintLine("velmor " + std::string(command) + ": " + note);
  // What opening met is said now; what reading meets later, where the command checks.
  return CheckDamage(command, session.Salvaging());
}

}  // namespace velmor::tools
