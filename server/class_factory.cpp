#include "server/class_factory.h"

#include <new>

#include "platform/owners.h"
#include "server/interface_table.h"

namespace velmor::server {
namespace {

const InterfaceMapEntry kClassFactoryInterfaces[] = {
    {&IID_IClassFactory, 0, 1},
    {nullptr, 0, 0},
};

void DestroyClassFactory(ClassFactory* factory) {
  DeleteCriticalSection(&factory->lock);
  factory->~ClassFactory();
  CoTaskMemFree(factory);
}

}  // namespace

HRESULT CreateClassFactory(CreatorRoutine creator, REFIID iid, void** object) {
  void* memory = CoTaskMemAlloc(sizeof(ClassFactory));
  if (memory == nullptr) return E_OUTOFMEMORY;
  ClassFactory* factory = new (memory) ClassFactory();
  factory->refCount = 0;
  InitializeCriticalSection(&factory->lock);
  factory->creator = creator;
  HRESULT result = factory->QueryInterface(iid, object);
  if (result != S_OK) {
    DestroyClassFactory(factory);
    return result;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ClassFactory::QueryInterface(REFIID iid, void** object) {
  return TableQueryInterface(this, kClassFactoryInterfaces, iid, object);
}

// The cache's reference is the first; the module is locked once while anybody else holds
// the factory, so only the 1-to-2 and 2-to-1 steps touch the module lock count.
ULONG STDMETHODCALLTYPE ClassFactory::AddRef() {
  CriticalSectionGuard guard(&lock);
  LONG count = InterlockedIncrement(&refCount);
  if (count == 2) IncrementLockCount(&serverModule);
  return static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE ClassFactory::Release() {
  LONG count = 0;
  {
    CriticalSectionGuard guard(&lock);
    count = InterlockedDecrement(&refCount);
  }
  if (count == 0) {
    DestroyClassFactory(this);
  } else if (count == 1) {
    DecrementLockCount(&serverModule);
  }
  return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // An aggregating outer object must hold the inner object's own IUnknown.
  if (outer != nullptr && !IsEqualGUID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return creator(outer, iid, object);
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lockFlag) {
  if (lockFlag) {
    IncrementLockCount(&serverModule);
  } else {
    DecrementLockCount(&serverModule);
  }
  return S_OK;
}

}  // namespace velmor::server
