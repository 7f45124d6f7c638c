// The resources behind a module handle, for the resource functions (resources.cpp).
#pragma once

#include <memory>

#include "platform/host/modules/resource_reader.h"

namespace velmor::host {

// The resources behind a module handle: the data file itself, a Windows DLL's mapped image,
// the file a host module was loaded from (read on first use), or for a null handle the
// process's executable. Null, with the thread's last error (and, where there is more to
// say, its failure text) set, when the handle names no module or its resources cannot be
// read. The image lives as long as the module stays loaded.
std::shared_ptr<const ModuleImage> ModuleResourceImage(HMODULE module);

}  // namespace velmor::host
