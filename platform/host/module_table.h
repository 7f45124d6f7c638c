// The process's table of loaded modules, shared by the loader (module_table.cpp) and the
// resource functions (resources.cpp).
#pragma once

#include <memory>

#include "platform/host/resource_reader.h"

namespace velmor::host {

// The parsed file behind a module handle, for its resources: the data file itself, the
// file a code module was loaded from (read on first use), or for a null handle the
// process's executable. Null with `error` set when the handle names no module or its file
// cannot be read. The image lives as long as the module stays loaded.
std::shared_ptr<const ModuleImage> ModuleResourceImage(HMODULE module, DWORD& error);

}  // namespace velmor::host
