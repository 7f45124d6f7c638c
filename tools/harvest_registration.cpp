#include "tools/harvest_registration.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/host/registry/hive_store.h"
#include "tools/command.h"
#include "tools/name_text.h"
#include "tools/offline_registration.h"

namespace velmor::tools {

namespace {

// A folder of its own for the empty image's hive file, which is never saved; removed with
// whatever the hive's lock left in it.
class ScratchHiveFolder {
 public:
  ScratchHiveFolder() {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "velmor-harvest-XXXXXX").string();
    if (!error && mkdtemp(pattern.data()) != nullptr) path = pattern;
    if (path.empty()) reason = FileErrorText(errno);
  }
  ~ScratchHiveFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchHiveFolder(const ScratchHiveFolder&) = delete;
  ScratchHiveFolder& operator=(const ScratchHiveFolder&) = delete;

  std::string path, reason;
};

}  // namespace

bool HarvestModule(const std::string& modulePath, const std::string& windowsPath, Harvest& harvest,
                   HarvestFailure& why, HRESULT& result, ExportFailure& failure, std::string& error) {
  why = HarvestFailure::Scratch;
  result = S_OK;
  failure = ExportFailure::None;
  ScratchHiveFolder scratch;
  if (scratch.path.empty()) {
    error = "cannot make a scratch folder for the empty registry (" + scratch.reason + ")";
    return false;
  }
  // Declared after the folder, so that the hive is let go before its folder goes.
  OfflineRegistration registration;
  if (!registration.Begin({scratch.path + "/SOFTWARE", false, windowsPath, modulePath}, true, error)) return false;
  const host::hive::StoredRegistry before = registration.Snapshot();
  const host::hive::StoredRegistry outsideBefore = host::hive::SnapshotRegistry();
  if (!CallModuleExport(modulePath, "DllRegisterServer", result, error, &failure)) {
    why = HarvestFailure::Module;
    return false;
  }
  if (FAILED(result)) {
    why = HarvestFailure::Registration;
    error = "DllRegisterServer of " + modulePath;
    return false;
  }
  // What the module writes anywhere but HKEY_CLASSES_ROOT (its own settings under
  // HKEY_LOCAL_MACHINE, say) would be lost on the way to the installer: refused, not dropped.
  const std::vector<RegistryChange> outside = DiffRegistryChanges(outsideBefore, host::hive::SnapshotRegistry());
  if (!outside.empty()) {
    // Named by a value it wrote, where there is one: the keys above it say less.
    auto shown = std::find_if(outside.begin(), outside.end(), [](const RegistryChange& c) { return c.IsValue(); });
    why = HarvestFailure::Registration;
    result = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    error = "DllRegisterServer of " + modulePath +
            " writes outside HKEY_CLASSES_ROOT, which the harvest does not carry (" +
            ChangeLine(shown == outside.end() ? outside.back() : *shown) + ")";
    return false;
  }

  // The snapshots name the image's Classes key as the registry shows it; the keys below it
  // are HKEY_CLASSES_ROOT's. An empty image gives nothing to change or remove: every record
  // is a key or value that appeared, each value right after its key.
  const std::string classes = before.subkeys.empty() ? std::string() : ShownName(before.subkeys.front().name);
  harvest = Harvest{};
  for (const RegistryChange& change : DiffRegistryChanges(before, registration.Snapshot())) {
    if (change.kind != '+' || change.key.compare(0, classes.size(), classes) != 0) continue;
    std::string path = change.key.substr(classes.size());
    if (!path.empty()) path.erase(0, 1);  // the backslash after Classes
    if (harvest.keys.empty() || harvest.keys.back().path != path) harvest.keys.push_back({path, {}});
    if (change.after) harvest.keys.back().values.push_back(*change.after);
  }
  why = HarvestFailure::None;
  return true;
}

}  // namespace velmor::tools
