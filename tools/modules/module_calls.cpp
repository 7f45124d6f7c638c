/*
 * Loads a server module the way a registration tool does and calls one of its HRESULT exports that
 * take no arguments, recording how the call failed in its own field so that callers pick an exit
 * code without reading text. CallModuleExport checks that the file exists, loads it, looks up the
 * export and runs it. ModuleCall scopes name the module's running code, so a crash in its entry
 * point or export is blamed on that call. ExportCallFailed turns a failed call into one printed
 * line and an exit code. InprocServerPath reads the server path registered for a CLSID.
 */
#include "tools/modules/module_calls.h"

#include <unistd.h>

#include <filesystem>
#include <new>
#include <vector>

#include "platform/host/kernel/failure_text.h"
#include "platform/host/oleaut/typelib_paths.h"
#include "platform/hresult.h"
#include "platform/owners.h"
#include "tools/common/com_helpers.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/common/out_of_memory.h"
#include "tools/modules/module_crash.h"

namespace velmor::tools {

namespace {

typedef HRESULT(STDAPICALLTYPE* ExportRoutine)();

}  // namespace

std::string DefaultModulePath() {
  // Beside the platform library: the build folder in a build tree, lib/velmor/ once installed.
  return (std::filesystem::path(host::oleaut::SystemFolder()) / "Torvane_VELMOR.so").lexically_normal().string();
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If absolute() fails, the path is returned as given; otherwise "." and ".." are folded, so
  // "x/../a.dll" run from /home/u becomes /home/u/a.dll.
  return error ? path : absolute.lexically_normal().string();
}

ExportCall CallModuleExport(const std::string& path, const char* name) {
  ExportCall call;
  std::error_code statError;
  if (!std::filesystem::exists(path, statError)) {
    call.failure = ExportCall::Failure::kMissing;
    call.result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    call.error = "does not exist";
    return call;
  }
  // Cleared first so that a stale error code from earlier calls is not read as the load's.
  SetLastError(0);
  Activity loading("load " + path);
  // The module's entry point runs as it is loaded and again as it is let go, at the end.
  ModuleCall inEntryPoint("in DllMain");
  UniqueModule module(LoadLibraryA(path.c_str()));
  if (!module) {
    call.result = LastFailure();
    // Not a fault of the module's: reported as memory running out anywhere is.
    if (call.result == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) ||
        call.result == HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY))
      throw std::bad_alloc();
    call.failure = ExportCall::Failure::kNotLoaded;
    call.error = "cannot be loaded as a module (" + FormatHResult(call.result) + ")";
    if (const std::string& why = host::LastFailureText(); !why.empty()) call.error += ": " + why;
    return call;
  }
  auto routine = reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module.Get(), name)));
  if (!routine) {
    call.failure = ExportCall::Failure::kNoExport;
    call.result = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    call.error = std::string("has no export ") + name;
    return call;
  }
  // This inner scope names the export itself; on leaving, it puts back "in DllMain" for the
  // unload.
  ModuleCall calling(std::string("in ") + name);
  call.result = routine();
  return call;
}

int ExportCallFailed(const char* command, const std::string& given, const std::string& path,
                     const ExportCall& call) {
  if (call.failure == ExportCall::Failure::kNoExport)
    return OperationFailed(command, path + " " + call.error, call.result);
  return InputError(command, given, call.error);
}

std::string InprocServerPath(REFCLSID clsid) {
  std::string keyName = "CLSID\\" + GuidText(clsid) + "\\InprocServer32";
  UniqueKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
    return std::string();
  // A value longer than 4096 bytes makes the query fail, so it yields "".
  std::vector<char> buffer(4096);
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(buffer.size());
  LONG status =
      RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
  std::string path(buffer.data(), size);
  while (!path.empty() && path.back() == '\0') path.pop_back();
  return path;
}

}  // namespace velmor::tools
