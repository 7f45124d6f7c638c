// Self-registration: the class's registry entries and the module's exports that write
// and remove them.
#pragma once

#include "platform/platform.h"

// The class's registrationRoutine: writes (TRUE) or removes (FALSE) its registry entries.
HRESULT ApplyClassScript(BOOL registering);

STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
