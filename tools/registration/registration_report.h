// Running a module's DllRegisterServer or DllUnregisterServer against the loaded registry and
// printing what it did: its result and the keys and values that changed.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace velmor::tools {

struct RegistrationOutcome {
  HRESULT result = E_FAIL;
  size_t changes = 0;  // lines of the registry diff
};

// Calls the export (`install` chooses which) of the module at `modulePath` and prints to `out`
//   DllRegisterServer: 0x00000000 S_OK
//   + HKEY_CLASSES_ROOT\...
// False with `error` when the module cannot be loaded or lacks the export; the registry is
// then unchanged. True otherwise, whatever the export returned.
[[nodiscard]] bool RunRegistration(const std::string& modulePath, bool install, FILE* out,
                                   RegistrationOutcome& outcome, std::string& error);

}  // namespace velmor::tools
