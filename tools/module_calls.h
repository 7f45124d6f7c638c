// Loading a server module the way a registration tool does, and calling its exports.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::tools {

// The host module built beside this command: <folder of the executable>/Torvane_VELMOR.so.
std::string DefaultModulePath();
// `path` made absolute, so that the registry records a path that works from anywhere.
std::string AbsolutePath(const std::string& path);

// Loads the module, calls the export `name` (an HRESULT routine without arguments, such as
// DllRegisterServer) and frees the module again. False with `error` when the module cannot
// be loaded or lacks the export; otherwise true with the export's result in `result`.
bool CallModuleExport(const std::string& path, const char* name, HRESULT& result,
                      std::string& error);

// The path that HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names, or "" when none.
std::string InprocServerPath(REFCLSID clsid);

}  // namespace velmor::tools
