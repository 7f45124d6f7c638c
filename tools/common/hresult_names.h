// Symbolic names of the result codes the server and the platform return, for printing.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::tools {

// "S_OK", "DISP_E_EXCEPTION", ...; for an unnamed 0x8007xxxx code "HRESULT_FROM_WIN32(n)";
// otherwise "".
std::string HResultName(HRESULT result);
// "0x80020009 DISP_E_EXCEPTION", or just the number when it has no name.
std::string FormatHResult(HRESULT result);
// "ERROR_FILE_NOT_FOUND", ..., or "error n".
std::string Win32ErrorName(LONG code);

}  // namespace velmor::tools
