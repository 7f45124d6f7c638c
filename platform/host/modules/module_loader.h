// Loading a module not loaded yet into the table: a file as code (a host module or a
// Windows DLL), a file as data, or the built-in oleaut32. Each sets the thread's last error,
// and its failure text where there is more to say, when it fails; the table's lock is held.
#pragma once

#include <string>

#include "platform/host/modules/module_table.h"

namespace velmor::host {

// The file `fileName` names, opened and read once: a PE image is this loader's to map,
// anything else the dynamic linker's. A Windows DLL loaded already under another name is
// found by the file's identity. Null when it cannot be loaded or its DllMain refuses.
HMODULE LoadFile(ModuleTable& table, const std::string& fileName);
// A file read whole for its resources, none of its code run.
HMODULE LoadData(ModuleTable& table, const char* fileName);
// oleaut32, which the host platform itself plays: one record, counted like any module.
HMODULE LoadBuiltIn(ModuleTable& table);

}  // namespace velmor::host
