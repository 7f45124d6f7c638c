/*
 * Makes and frees the instance with no outer object: creation raises the module lock count and
 * takes the first reference through the interface table, and the Release that reaches 0 undoes
 * both.
 */
#include <new>

#include "server/class_instance.h"
#include "server/interface_table.h"

namespace velmor::server {
namespace {

void DestroyStandalone(StandaloneObject* instance) {
  DecrementLockCount(&serverModule);
  instance->~StandaloneObject();
  CoTaskMemFree(instance);
}

}  // namespace

HRESULT CreateStandalone(IUnknown*, REFIID iid, void** object) {
  void* memory = CoTaskMemAlloc(sizeof(StandaloneObject));
  if (memory == nullptr) return E_OUTOFMEMORY;
  StandaloneObject* instance = new (memory) StandaloneObject();
  // Starts at 0: the QueryInterface below adds the caller's one reference.
  instance->refCount = 0;
  IncrementLockCount(&serverModule);
  HRESULT result = instance->QueryInterface(iid, object);
  if (result != S_OK) {
    // A refused iid took no reference, so the object is freed directly, lock count included.
    DestroyStandalone(instance);
    return result;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE StandaloneObject::QueryInterface(REFIID iid, void** object) {
  return TableQueryInterface(static_cast<INIVO_VELMOR*>(this), kInstanceInterfaces, iid, object);
}

ULONG STDMETHODCALLTYPE StandaloneObject::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG STDMETHODCALLTYPE StandaloneObject::Release() {
  LONG count = --refCount;
  if (count == 0) DestroyStandalone(this);
  return static_cast<ULONG>(count);
}

}  // namespace velmor::server
