#include "tools/registration/harvest_registration.h"

#include <algorithm>

#include "platform/host/host_owners.h"
#include "platform/host/registry/registry_journal.h"
#include "tools/registration/offline_registration.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {

HarvestOutcome HarvestModule(const std::string& modulePath, const std::string& windowsPath, Harvest& harvest) {
  HarvestOutcome outcome;
  // The empty image's hive file is never saved; its folder goes with whatever the hive's lock
  // left in it.
  host::UniqueScratchFolder scratch;
  if (!scratch.Make("velmor-harvest-", outcome.error)) {
    outcome.failure = HarvestOutcome::Failure::kScratch;
    outcome.error = "cannot make a scratch folder for the empty registry (" + outcome.error + ")";
    return outcome;
  }
  // Declared after the folder, so that the hive is let go before its folder goes.
  OfflineRegistration registration;
  if (!registration.Begin({scratch.Get() + "/SOFTWARE", false, windowsPath, modulePath}, true, outcome.error)) {
    outcome.failure = HarvestOutcome::Failure::kScratch;
    return outcome;
  }
  outcome.call = CallModuleExport(modulePath, "DllRegisterServer");
  if (!outcome.call.Ran()) {
    outcome.failure = HarvestOutcome::Failure::kModule;
    return outcome;
  }
  if (FAILED(outcome.call.result)) {
    outcome.failure = HarvestOutcome::Failure::kRegistration;
    outcome.result = outcome.call.result;
    outcome.error = "DllRegisterServer of " + modulePath;
    return outcome;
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
    outcome.failure = HarvestOutcome::Failure::kRegistration;
    outcome.result = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    outcome.error = "DllRegisterServer of " + modulePath +
                    " writes outside HKEY_CLASSES_ROOT, which the harvest does not carry (" +
                    ChangeLine(*outside) + ")";
    return outcome;
  }

  harvest = Harvest{};
  for (const RegistryChange& change : changes) {
    if (!change.after || change.key.size() == classes.size()) continue;  // the classes key itself
    std::string path;
    for (size_t i = classes.size(); i < change.key.size(); ++i)
      path += (path.empty() ? "" : "\\") + ShownName(change.key[i]);
    if (harvest.keys.empty() || harvest.keys.back().path != path) harvest.keys.push_back({path, {}});
    if (change.isValue)
      harvest.keys.back().values.push_back({change.value, change.after->type, change.after->data});
  }
  return outcome;
}

}  // namespace velmor::tools
