// Shared by the type-library loader and the type-library registration.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::host::oleaut {

// The host's system folder: where libvelmorplatform.so is.
std::string SystemFolder();
// Conversions between UTF-16 and the ANSI code page, for paths and registry text.
bool ToAnsi(LPCOLESTR text, std::string& out);
bool FromAnsi(const std::string& text, std::u16string& out);
// Reads a compiled type library held in memory (the bytes are copied).
HRESULT LoadTypeLibFromMemory(const void* bytes, size_t size, ITypeLib** library);

}  // namespace velmor::host::oleaut
