#include "automation/dispatch_operations.h"

#include "automation/type_info_holder.h"

namespace velmor::server {

// There is one type description, and it needs no loading to be counted.
HRESULT STDMETHODCALLTYPE DispatchFace::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

// Every index names the one type description.
HRESULT STDMETHODCALLTYPE DispatchFace::GetTypeInfo(UINT, LCID locale, ITypeInfo** typeInfo) {
  if (typeInfo == nullptr) return E_POINTER;
  return typeInfoHolder.GetTypeInfo(locale, typeInfo);
}

HRESULT STDMETHODCALLTYPE DispatchFace::GetIDsOfNames(REFIID reserved, LPOLESTR* names, UINT count, LCID locale,
                                                      DISPID* ids) {
  if (names == nullptr || ids == nullptr) return E_POINTER;
  // A null name is refused like a null array, before anything is loaded or written.
  for (UINT i = 0; i < count; ++i)
    if (names[i] == nullptr) return E_POINTER;
  return typeInfoHolder.GetIDsOfNames(reserved, names, count, locale, ids);
}

// The call is carried out by the type description on this very interface pointer: for an
// aggregated instance that is its delegating face, so the member runs with the outer
// object's identity.
HRESULT STDMETHODCALLTYPE DispatchFace::Invoke(DISPID member, REFIID, LCID locale, WORD flags, DISPPARAMS* params,
                                               VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
  ITypeInfo* typeInfo = nullptr;
  HRESULT loaded = typeInfoHolder.LoadIfNeeded(locale, &typeInfo);
  if (typeInfo == nullptr) return loaded;
  return typeInfo->Invoke(static_cast<INIVO_VELMOR*>(this), member, flags, params, result, exception,
                          argumentError);
}

}  // namespace velmor::server
