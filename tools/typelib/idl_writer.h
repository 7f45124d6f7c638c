// A type library as IDL source: what `velmor typelib` prints, written so that the IDL
// compiler turns it back into the same library.
#pragma once

#include <string>

#include "tools/typelib/typelib_model.h"

namespace velmor::tools {

// The whole file: the automation type names and the imported declarations the library
// uses, then the library block with its types in an order the compiler accepts (types
// before their use, interfaces declared ahead).
std::string WriteIdl(const LibraryModel& library);

}  // namespace velmor::tools
