// Self-registration: the class's registry entries, written from the script resource the
// module carries, and the server-wide walk that adds the type library's registration.
#pragma once

#include "platform/platform.h"

struct ServerModule;
class ReplacementMap;

// --- registration from a resource --------------------------------------------------------
// The class's registrationRoutine: writes (TRUE) or removes (FALSE) its registry entries.
HRESULT ApplyClassScript(BOOL registering);
// Runs the module's script resource `resourceId` with %MODULE% standing for the module's path.
HRESULT ApplyModuleScript(ServerModule* module, WORD resourceId, BOOL registering);
// Opens `modulePath` as data, reads its resource (`typeName`, `resourceId`) and runs it.
HRESULT ApplyScriptResource(ReplacementMap* map, LPCOLESTR modulePath, WORD resourceId, LPCOLESTR typeName,
                            BOOL registering);
// A copy of `source` in which every apostrophe is doubled; task memory, null when out of
// memory.
LPOLESTR DoubleApostrophes(LPCOLESTR source);
// 0 gives S_OK; any other platform error code e gives 0x80070000 | (e & 0xFFFF).
HRESULT HresultFromLastError(DWORD code);
// The failure of a platform call that has just failed, from the thread's last error code.
// A call that fails without setting a code has still failed, so a code of 0 gives E_FAIL.
HRESULT LastFailure();

// --- server and type-library registration ----------------------------------------------
HRESULT RegisterAllClasses(ServerModule* module);
HRESULT UnregisterAllClasses(ServerModule* module);
// Loads the type library from the module's file, or else from the same path with ".tlb";
// on success the caller owns the path and the library.
HRESULT LoadModuleTypeLibrary(ServerModule* module, BSTR* path, ITypeLib** library);
HRESULT RegisterModuleTypeLibrary(ServerModule* module);
HRESULT UnregisterModuleTypeLibrary(ServerModule* module);
// Length of the folder part of `path`, up to and including its last '\', '/' or ':'.
int HelpDirectoryLength(LPCOLESTR path);

STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
