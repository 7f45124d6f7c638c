// A module's registration harvested for an installer: its own DllRegisterServer run against
// an empty image of a machine's registry, as an offline registration runs it, with the module
// answering to the Windows path it will be installed as. What it wrote is the registration an
// installer must carry in place of running the module's code.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/module_calls.h"
#include "tools/registry_diff.h"

namespace velmor::tools {

// One key the registration made, with the values it wrote there.
struct HarvestedKey {
  std::string path;                 // below HKEY_CLASSES_ROOT: "CLSID\\{...}\\InprocServer32"
  std::vector<StoredValue> values;  // in the registry's order, the default value among them
};

struct Harvest {
  std::vector<HarvestedKey> keys;  // parents before their subkeys
  // The module is 64-bit (the process that ran it is): its keys belong to the native view
  // of a 64-bit Windows; a 32-bit module's to the 32-bit view.
  bool win64 = sizeof(void*) == 8;
};

// Why a harvest did not come about.
enum class HarvestFailure {
  None,
  Module,        // the module is missing, does not load or lacks DllRegisterServer (`failure`)
  Registration,  // DllRegisterServer ran and failed (`result`)
  Scratch,       // the empty image could not be set up
};

// Runs the module at `modulePath` as installed at `windowsPath` (an absolute Windows path) and
// fills `harvest` with every key and value it wrote. False with `error` and `why`; `result` is
// the module's failure, `failure` why it could not be called.
bool HarvestModule(const std::string& modulePath, const std::string& windowsPath, Harvest& harvest,
                   HarvestFailure& why, HRESULT& result, ExportFailure& failure, std::string& error);

}  // namespace velmor::tools
