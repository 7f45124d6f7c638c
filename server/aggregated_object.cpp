#include <new>

#include "server/class_instance.h"
#include "server/interface_table.h"

namespace velmor::server {
namespace {

void DestroyAggregated(AggregatedObject* instance) {
  DecrementLockCount(&serverModule);
  instance->~AggregatedObject();
  CoTaskMemFree(instance);
}

// The delegating face of the object whose own face this is.
INIVO_VELMOR* DelegatingFaceOf(AggregatedOwnFace* own) {
  return static_cast<AggregatedDelegatingFace*>(static_cast<AggregatedObject*>(own));
}

}  // namespace

HRESULT CreateAggregated(IUnknown* outer, REFIID iid, void** object) {
  void* memory = CoTaskMemAlloc(sizeof(AggregatedObject));
  if (memory == nullptr) return E_OUTOFMEMORY;
  AggregatedObject* instance = new (memory) AggregatedObject();
  instance->refCount = 0;
  instance->controllingUnknown = outer;  // no reference: that would keep the outer alive forever
  IncrementLockCount(&serverModule);
  HRESULT result = static_cast<AggregatedOwnFace*>(instance)->QueryInterface(iid, object);
  if (result != S_OK) {
    DestroyAggregated(instance);
    return result;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE AggregatedOwnFace::QueryInterface(REFIID iid, void** object) {
  if (IsEqualGUID(iid, IID_IUnknown)) {
    if (object == nullptr) return E_POINTER;
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  // The interfaces proper are answered with the delegating face, so the reference the
  // table takes is one on the outer object.
  return TableQueryInterface(DelegatingFaceOf(this), kInstanceInterfaces, iid, object);
}

ULONG STDMETHODCALLTYPE AggregatedOwnFace::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG STDMETHODCALLTYPE AggregatedOwnFace::Release() {
  LONG count = --refCount;
  if (count == 0) DestroyAggregated(static_cast<AggregatedObject*>(this));
  return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE AggregatedDelegatingFace::QueryInterface(REFIID iid, void** object) {
  HRESULT result = controllingUnknown->QueryInterface(iid, object);
  if (SUCCEEDED(result)) return result;
  return TableQueryInterface(static_cast<INIVO_VELMOR*>(this), kInstanceInterfaces, iid, object);
}

ULONG STDMETHODCALLTYPE AggregatedDelegatingFace::AddRef() { return controllingUnknown->AddRef(); }

ULONG STDMETHODCALLTYPE AggregatedDelegatingFace::Release() { return controllingUnknown->Release(); }

}  // namespace velmor::server
