// The four IDispatch operations that every instance of the class answers, whichever kind
// it is: they forward to the module's type-information holder and keep no state.
#pragma once

#include "server/identifiers.h"

namespace velmor::server {

// The face of an instance that clients call for INIVO_VELMOR and IDispatch. Slots 4 to 7
// are the routines below, shared by the standalone object and by the aggregated object's
// delegating face; each receives, as `this`, the interface pointer it was called through.
struct DispatchFace : INIVO_VELMOR {
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID reserved, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID reserved, LCID locale, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;
  // The interface's own methods go here, each implemented in a file of its own in server/.
};

}  // namespace velmor::server
