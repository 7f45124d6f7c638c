// Host declarations of the COM contracts the server implements and the task allocator.
#pragma once

#include "platform/host/windows_types.h"

EXTERN_C const IID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
EXTERN_C const IID IID_IClassFactory;  // {00000001-0000-0000-C000-000000000046}

// Interfaces are abstract structs without a virtual destructor, so that their vtable is the
// COM vtable, slot for slot.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

// The task allocator: null on failure; freeing null is allowed. The host version can be
// made to fail at the n-th call (platform/host/testing.h).
EXTERN_C LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
EXTERN_C LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T size);
EXTERN_C void WINAPI CoTaskMemFree(LPVOID block);

// Creation through the registry (host COM runtime).
#define CLSCTX_INPROC_SERVER 0x1
EXTERN_C HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid,
                                         LPVOID* object);
EXTERN_C HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                                         LPVOID* object);
EXTERN_C HRESULT WINAPI CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
EXTERN_C HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
EXTERN_C int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
EXTERN_C void WINAPI CoFreeUnusedLibraries(void);
