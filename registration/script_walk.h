// What the registry-script walk uses inside the engine and nowhere else: the registry
// operations on the keys it holds, and the constant tables behind its decisions.
#pragma once

#include "platform/key_tree.h"
#include "platform/owners.h"
#include "platform/platform.h"

namespace velmor::server {

// Opens `name` under `parent` into `slot`, closing the key the slot held before; a key
// that cannot be opened leaves the slot as it was. The result is the open's error, else
// the close's.
LONG OpenKey(UniqueKey& slot, HKEY parent, LPCSTR name, REGSAM access);
bool HasChildKeys(HKEY key);
// True when the key holds a value other than its unnamed default one.
bool HasNamedValues(HKEY key);

// Value of a hexadecimal digit; 0 for any other byte.
BYTE HexDigitValue(BYTE digit);
// Names whose trees a deletion never touches, in any letter case.
bool IsProtectedKeyName(LPCSTR name);

}  // namespace velmor::server
