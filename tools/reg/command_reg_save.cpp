// velmor reg save: a key of the registry written out as a hive file, as reg.exe's save does;
// with --hive and no key, the hive itself as Windows would load it (its logs applied).
#include <filesystem>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_mount.h"
#include "platform/host/registry/hive_persistence.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/reg/command_reg_edit.h"
#include "tools/registry/hive_mounts.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/registry_choice.h"

namespace velmor::tools {

int RegSave(const std::vector<std::string>& args) {
  const char* command = "reg save";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"force"}, {"registry", "hive"}, 1, 2, parsed, error))
    return UsageError(command, error);
  const bool hive = parsed.Has("hive");
  if (!hive && parsed.positional.size() != 2)
    return UsageError(command, "give the KEY to save and the FILE to write");
  const std::string given = parsed.positional.size() == 2 ? parsed.positional[0] : std::string();
  const std::string out = parsed.positional.back();
  std::string keyText;
  RootName root{};
  std::vector<std::u16string> names;
  if (!HiveKeyArgument(parsed, given, keyText, error) || !ParseKeyPath(TrimKeyPath(keyText), root, names, error))
    return InputError(command, given, error);
  std::error_code ignored;
  namespace fs = std::filesystem;
  if (hive && fs::equivalent(parsed.Value("hive"), out, ignored))
    return InputError(command, out, "is the hive being saved; give another file");
  if (int code = CheckOutputFile(command, out, parsed.Has("force"))) return code;

  RegistrySession session;
  session.ForCopying();
  if (int code = OpenRegistry(command, parsed, false, session)) return code;
  host::hive::HiveLock outLock;
  if (!outLock.Acquire(AbsoluteFile(out), true, error)) return CommandError(command, kExitFailed, error);
  // The hive file itself: written in its own layout, every byte Windows wrote kept.
  if (hive && names.size() == 1) {
    if (!host::hive::SaveMountedHiveAs(HKEY_LOCAL_MACHINE, HiveFileKeyName(parsed.Value("hive")),
                                       AbsoluteFile(out), error))
      return CommandError(command, kExitFailed, error);
    return kExitOk;
  }
  UniqueKey key;
  std::string path;
  if (int failed = OpenExistingKey(command, root, names, key, path)) return failed;
  if (!host::hive::SaveKeyAsHive(key.Get(), AbsoluteFile(out), error)) {
    if (int damaged = CheckDamage(command, false)) return damaged;
    return CommandError(command, kExitFailed, error);
  }
  return kExitOk;
}

}  // namespace velmor::tools
