// Paths shared by the module tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace velmor::test {

// A cross-built DLL, if it has been built: the variable's path from the environment, else
// the preset's.
inline std::string BuiltDll(const char* variable, const char* preset) {
  const char* fromEnvironment = std::getenv(variable);
  std::string path = fromEnvironment && *fromEnvironment ? fromEnvironment : preset;
  return std::filesystem::exists(path) ? path : std::string();
}

// The 32-bit DLL: $VELMOR_WIN32_DLL, else the win32 preset's.
inline std::string Win32Dll() { return BuiltDll("VELMOR_WIN32_DLL", VELMOR_WIN32_DLL); }
// The x64 DLL: $VELMOR_WIN64_DLL, else the win64 preset's.
inline std::string Win64Dll() { return BuiltDll("VELMOR_WIN64_DLL", VELMOR_WIN64_DLL); }
// The DLL this process runs: the one of its own bitness.
inline std::string NativeDll() { return sizeof(void*) == 8 ? Win64Dll() : Win32Dll(); }

}  // namespace velmor::test
