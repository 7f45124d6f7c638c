// A type library as one JSON object: the content `velmor typelib` prints as IDL, for
// programs to read.
#pragma once

#include <string>

#include "tools/typelib/typelib_model.h"

namespace velmor::tools {

// {"name", "guid", "version", "lcid", "flags", ..., "imports": [...], "types": [...]}.
std::string WriteLibraryJson(const LibraryModel& library);
// One type's object, as it appears in "types".
std::string WriteTypeJson(const TypeModel& type);

}  // namespace velmor::tools
