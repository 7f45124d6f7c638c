// Loading a server module the way a registration tool does, and calling its exports.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::tools {

// The host module of this command: Torvane_VELMOR.so beside the platform library, which is
// the command's own folder in a build tree and lib/velmor/ once installed.
std::string DefaultModulePath();
// `path` made absolute, so that the registry records a path that works from anywhere.
std::string AbsolutePath(const std::string& path);

// Why a module's export could not be called.
enum class ExportFailure {
  None,
  Missing,    // no such file
  NotLoaded,  // the file is there but does not load as a module
  NoExport,   // it loads but lacks the export
};

// Loads the module, calls the export `name` (an HRESULT routine without arguments, such as
// DllRegisterServer) and frees the module again. False with `error` when the module cannot
// be loaded or lacks the export, `result` then the failure's code and `failure` its kind;
// otherwise true with the export's result in `result`.
bool CallModuleExport(const std::string& path, const char* name, HRESULT& result, std::string& error,
                      ExportFailure* failure = nullptr);

// The path that HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names, or "" when none.
std::string InprocServerPath(REFCLSID clsid);

}  // namespace velmor::tools
