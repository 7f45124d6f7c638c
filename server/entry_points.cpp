// The library's entry routine and its class-object and unload exports.
#include "server/entry_points.h"
#include "server/server_module.h"

// The exports keep their global names and C linkage; what they do is the module record's.
using velmor::server::serverModule;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    (void)velmor::server::Initialize(&serverModule, velmor::server::objectMap, instance);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    (void)velmor::server::Shutdown(&serverModule);
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  return velmor::server::FindClassObject(&serverModule, clsid, iid, object);
}

STDAPI DllCanUnloadNow() {
  // A plain read: the answer is a snapshot whichever way it is taken.
  return __atomic_load_n(&serverModule.lockCount, __ATOMIC_RELAXED) == 0 ? S_OK : S_FALSE;
}
