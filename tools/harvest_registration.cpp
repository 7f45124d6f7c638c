#include "tools/harvest_registration.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/host/registry/hive_store.h"
#include "tools/command.h"
#include "tools/name_text.h"
#include "tools/offline_registration.h"
#include "tools/reg_text.h"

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
  if (!CallModuleExport(modulePath, "DllRegisterServer", result, error, &failure)) {
    why = HarvestFailure::Module;
    return false;
  }
  if (FAILED(result)) {
    why = HarvestFailure::Registration;
    error = "DllRegisterServer of " + modulePath;
    return false;
  }

  // The image's keys come named as that Windows shows them: HKEY_LOCAL_MACHINE\SOFTWARE\Classes
  // is HKEY_CLASSES_ROOT there. An empty image gives nothing to change or remove: every record
  // is a key or value that appeared, each key before its values and its subkeys.
  const std::vector<std::u16string> classes = {u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Classes"};
  const std::vector<RegistryChange> changes = registration.Changes();
  auto belowClasses = [&](const RegistryChange& change) {
    return change.key.size() >= classes.size() &&
           std::equal(classes.begin(), classes.end(), change.key.begin(),
                      [](const std::u16string& a, const std::u16string& b) { return SameKeyName(a, b); });
  };
  // What the module writes anywhere but HKEY_CLASSES_ROOT (its own settings under
  // HKEY_LOCAL_MACHINE, say) would be lost on the way to the installer: refused, not dropped.
  // Named by a value it wrote, where there is one: the keys above it say less.
  const RegistryChange* outside = nullptr;
  for (const RegistryChange& change : changes)
    if (!belowClasses(change) && (outside == nullptr || (change.isValue && !outside->isValue))) outside = &change;
  if (outside != nullptr) {
    why = HarvestFailure::Registration;
    result = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    error = "DllRegisterServer of " + modulePath +
            " writes outside HKEY_CLASSES_ROOT, which the harvest does not carry (" + ChangeLine(*outside) + ")";
    return false;
  }

  harvest = Harvest{};
  for (const RegistryChange& change : changes) {
    if (!change.after || change.key.size() == classes.size()) continue;  // the classes key itself
    std::string path;
    for (size_t i = classes.size(); i < change.key.size(); ++i)
      path += (path.empty() ? "" : "\\") + ShownName(change.key[i]);
    if (harvest.keys.empty() || harvest.keys.back().path != path) harvest.keys.push_back({path, {}});
    if (change.isValue) harvest.keys.back().values.push_back({change.value, change.after->type, change.after->data});
  }
  why = HarvestFailure::None;
  return true;
}

}  // namespace velmor::tools
