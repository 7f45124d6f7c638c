// A module's registration harvested for an installer: its own DllRegisterServer run against
// an empty image of a machine's registry, as an offline registration runs it, with the module
// answering to the Windows path it will be installed as. What it wrote is the registration an
// installer must carry in place of running the module's code.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/modules/module_calls.h"
#include "tools/registry/registry_diff.h"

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

// How a harvest came out: whole, or why not.
struct HarvestOutcome {
  enum class Failure {
    kNone,
    kScratch,       // the empty image could not be set up (`error`)
    kModule,        // DllRegisterServer could not be called (`call` says why)
    kRegistration,  // it ran and failed, or wrote what the harvest cannot carry
  };
  Failure failure = Failure::kNone;
  ExportCall call;        // the module's DllRegisterServer
  HRESULT result = S_OK;  // kRegistration: the failure's code
  std::string error;      // what failed, for kScratch and kRegistration
};

// Runs the module at `modulePath` as installed at `windowsPath` (an absolute Windows path) and
// fills `harvest` with every key and value it wrote.
[[nodiscard]] HarvestOutcome HarvestModule(const std::string& modulePath, const std::string& windowsPath,
                                           Harvest& harvest);

}  // namespace velmor::tools
