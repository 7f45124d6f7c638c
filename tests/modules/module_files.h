// Paths shared by the module tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace velmor::test {

// The cross-built DLL, if it has been built: $VELMOR_WIN32_DLL, else the win32 preset's.
inline std::string Win32Dll() {
  const char* fromEnvironment = std::getenv("VELMOR_WIN32_DLL");
  std::string path = fromEnvironment && *fromEnvironment ? fromEnvironment : VELMOR_WIN32_DLL;
  return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace velmor::test
