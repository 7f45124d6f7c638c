// GUIDs as text on the host side of the seam.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::host {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case: the form StringFromGUID2 writes and
// the registry's CLSID, Interface and TypeLib keys are named with.
std::string GuidText(REFGUID guid);

}  // namespace velmor::host
