// Shared by the type-library loader, the type-library registration and the tools that report
// why a library did not load.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::host::oleaut {

// The host's system folder: where libvelmorplatform.so is.
std::string SystemFolder();
// Reads a compiled type library held in memory (the bytes are copied).
[[nodiscard]] HRESULT LoadTypeLibFromMemory(const void* bytes, size_t size, ITypeLib** library);

}  // namespace velmor::host::oleaut
