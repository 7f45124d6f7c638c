// Interface tables: where each interface an object offers lies inside it, and the one
// QueryInterface that reads them.
#pragma once

#include "platform/platform.h"

namespace velmor::server {

// One row of an object's table; a row whose kind is 0 ends it. The first row also
// designates the object's IUnknown.
struct InterfaceMapEntry {
  const IID* iid;
  DWORD_PTR offset;  // from the object start to the interface pointer that answers iid
  DWORD_PTR kind;    // 1: an entry, 0: the end
};

// Answers a QueryInterface for the object whose interfaces `table` describes.
[[nodiscard]] HRESULT TableQueryInterface(void* objectStart, const InterfaceMapEntry* table, REFIID iid,
                                          void** object);

}  // namespace velmor::server
