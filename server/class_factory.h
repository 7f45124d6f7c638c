// The class object of the server's class: a shared factory whose references lock the
// module once it is held by anybody besides the object map's cache.
#pragma once

#include "server/server_module.h"

namespace velmor::server {

struct ClassFactory final : IClassFactory {
  volatile LONG refCount;  // changed atomically while `lock` is held
  CreatorRoutine creator;  // makes one instance: the class's instanceCreator
  CRITICAL_SECTION lock;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lockFlag) override;
};

// The class's classObjectCreator: a new factory answering `iid`.
[[nodiscard]] HRESULT CreateClassFactory(CreatorRoutine creator, REFIID iid, void** object);

}  // namespace velmor::server
