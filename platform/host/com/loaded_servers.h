// The in-process servers the COM runtime has loaded, and the classes it has found in them
// (com_runtime.cpp reads the registry; this is what it keeps). A server stays loaded, with
// one module reference of the runtime's, until FreeUnusedServers finds it unused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace velmor::host::com {

typedef HRESULT(STDAPICALLTYPE* DllGetClassObjectRoutine)(REFCLSID, REFIID, LPVOID*);

struct LoadedServer;

// A class-object request inside a server: while it lasts, the server is not unloaded, even by
// the server itself freeing the unused libraries from inside DllGetClassObject.
class ServerRequest {
 public:
  ServerRequest() = default;
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;
  ~ServerRequest();

  // The server's DllGetClassObject; null when it has none.
  DllGetClassObjectRoutine getClassObject = nullptr;

 private:
  friend bool EnterKnownServer(REFCLSID, uint64_t, ServerRequest&);
  friend HRESULT EnterServer(REFCLSID, uint64_t, const std::string&, ServerRequest&);
  LoadedServer* server_ = nullptr;
  bool counted_ = false;  // entered through the server's own count rather than the thread's slot
};

// Enters the server found for `clsid` while the registry's change count stood at
// `registryChanges`, if it is still loaded. False when the class must be looked up. Takes no
// lock and writes nothing another thread reads in the common case.
bool EnterKnownServer(REFCLSID clsid, uint64_t registryChanges, ServerRequest& request);

// Enters the server at `path`, loading it unless it is loaded, and remembers it as the one
// the registry names for `clsid` at `registryChanges`. Fails as LoadLibraryA does.
HRESULT EnterServer(REFCLSID clsid, uint64_t registryChanges, const std::string& path, ServerRequest& request);

// Unloads every server that no request is inside and whose DllCanUnloadNow answers S_OK.
void FreeUnusedServers();

}  // namespace velmor::host::com
