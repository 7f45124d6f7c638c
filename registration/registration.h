// Self-registration: the class's registry entries, written from the script resource the
// module carries, and the server-wide walk that adds the type library's registration.
#pragma once

#include "platform/hresult.h"
#include "platform/platform.h"

namespace velmor::server {

struct ServerModule;
class ReplacementMap;

// --- registration from a resource --------------------------------------------------------
// The class's registrationRoutine: writes (TRUE) or removes (FALSE) its registry entries.
[[nodiscard]] HRESULT ApplyClassScript(BOOL registering);
// Runs the module's script resource `resourceId` with %MODULE% standing for the module's path.
[[nodiscard]] HRESULT ApplyModuleScript(ServerModule* module, WORD resourceId, BOOL registering);
// Opens `modulePath` as data, reads its resource (`typeName`, `resourceId`) and runs it.
[[nodiscard]] HRESULT ApplyScriptResource(ReplacementMap* map, LPCOLESTR modulePath, WORD resourceId,
                                          LPCOLESTR typeName, BOOL registering);
// A copy of `source` in which every apostrophe is doubled; task memory, null when out of
// memory.
LPOLESTR DoubleApostrophes(LPCOLESTR source);

// --- server and type-library registration ----------------------------------------------
[[nodiscard]] HRESULT RegisterAllClasses(ServerModule* module);
[[nodiscard]] HRESULT UnregisterAllClasses(ServerModule* module);
// Loads the type library from the module's file, or else from the same path with ".tlb";
// on success the caller owns the path and the library.
[[nodiscard]] HRESULT LoadModuleTypeLibrary(ServerModule* module, BSTR* path, ITypeLib** library);
[[nodiscard]] HRESULT RegisterModuleTypeLibrary(ServerModule* module);
[[nodiscard]] HRESULT UnregisterModuleTypeLibrary(ServerModule* module);
// Length of the folder part of `path`, up to and including its last '\', '/' or ':'.
int HelpDirectoryLength(LPCOLESTR path);

}  // namespace velmor::server

// The registration exports, by the names and linkage registration tools look for.
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
