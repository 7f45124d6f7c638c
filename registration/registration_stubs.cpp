// Self-registration is not built yet.
#include "registration/registration.h"

HRESULT ApplyClassScript(BOOL) { return E_NOTIMPL; }
STDAPI DllRegisterServer() { return E_NOTIMPL; }
STDAPI DllUnregisterServer() { return E_NOTIMPL; }
