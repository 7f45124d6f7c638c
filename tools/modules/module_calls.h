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

// How a call of a module's export came out: what the export returned, or why it could not be
// called. The kind of failure is a field of its own, so that a caller chooses its exit code
// without reading the text.
struct ExportCall {
  enum class Failure {
    kNone,       // the export ran: `result` is what it returned
    kMissing,    // no such file
    kNotLoaded,  // the file is there but does not load as a module
    kNoExport,   // it loads but lacks the export
  };
  Failure failure = Failure::kNone;
  HRESULT result = E_FAIL;  // the export's result, or the failure's code
  std::string error;        // why it could not be called, without the module's path: "does not exist"

  bool Ran() const { return failure == Failure::kNone; }
};

// Loads the module at `path`, calls the export `name` (an HRESULT routine without arguments,
// such as DllRegisterServer) and frees the module again.
[[nodiscard]] ExportCall CallModuleExport(const std::string& path, const char* name);

// For a call that did not run: prints its one line and gives the exit code. A module without
// the export is an operation that failed ("PATH has no export NAME: 0x8007007F ..."), exit 1;
// one missing or not loadable is input the command cannot take ("GIVEN: does not exist"),
// exit 2. `given` is the module as the command line named it, `path` as it was loaded.
int ExportCallFailed(const char* command, const std::string& given, const std::string& path,
                     const ExportCall& call);

// The path that HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names, or "" when none.
std::string InprocServerPath(REFCLSID clsid);

}  // namespace velmor::tools
