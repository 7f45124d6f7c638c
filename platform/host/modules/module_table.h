// The process's table of loaded modules, shared by the loader (module_table.cpp) and the
// resource functions (resources.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/host/modules/resource_reader.h"

namespace velmor::host {

// The resources behind a module handle: the data file itself, a Windows DLL's mapped image,
// the file a host module was loaded from (read on first use), or for a null handle the
// process's executable. Null, with the thread's last error (and, where there is more to
// say, its failure text) set, when the handle names no module or its resources cannot be
// read. The image lives as long as the module stays loaded.
std::shared_ptr<const ModuleImage> ModuleResourceImage(HMODULE module);

// Windows paths that stand for files of this machine. A registration made for another
// machine (an offline Windows image) names the module where it will live there: the module
// loaded from `realPath` answers GetModuleFileNameA with `windowsPath`, and whatever the
// module then opens by that path (its type library, its resources) is read from `realPath`.
// Windows paths match without regard to letter case, '/' and '\\' alike.
void AliasModulePath(const std::string& windowsPath, const std::string& realPath);
void ClearModulePathAliases();
// The file of this machine that `path` names: the real file of an alias, else `path` itself.
std::string ResolveModulePath(const std::string& path);

}  // namespace velmor::host
