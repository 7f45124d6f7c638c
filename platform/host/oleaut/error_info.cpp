// Error objects: the description, source and help of a failure that a method leaves on its
// thread for the caller, beside the bare HRESULT. One object serves both faces: the
// method fills it through ICreateErrorInfo, the caller reads it through IErrorInfo.
#include <atomic>
#include <new>

#include "platform/owners.h"
#include "platform/platform.h"

namespace {

using velmor::UniqueBstr;

BSTR CopyText(const OLECHAR* text) { return text ? SysAllocString(text) : nullptr; }

class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
 public:
  // IUnknown (one identity: the IErrorInfo face)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IErrorInfo))
      *object = static_cast<IErrorInfo*>(this);
    else if (IsEqualIID(riid, IID_ICreateErrorInfo))
      *object = static_cast<ICreateErrorInfo*>(this);
    else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }

  // IErrorInfo: each text is handed out as a copy the caller frees.
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* out) override {
    if (!out) return E_INVALIDARG;
    *out = guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Give(source.Get(), out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Give(description.Get(), out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Give(helpFile.Get(), out); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    *out = helpContext;
    return S_OK;
  }

  // ICreateErrorInfo
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID value) override {
    guid = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR value) override { return Keep(value, source); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR value) override { return Keep(value, description); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR value) override { return Keep(value, helpFile); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD value) override {
    helpContext = value;
    return S_OK;
  }

 private:
  ~ErrorObject() = default;
  static HRESULT Give(BSTR text, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = CopyText(text);
    return text && !*out ? E_OUTOFMEMORY : S_OK;
  }
  static HRESULT Keep(const OLECHAR* value, UniqueBstr& field) {
    BSTR copy = CopyText(value);
    if (value && !copy) return E_OUTOFMEMORY;
    field.Reset(copy);
    return S_OK;
  }

  std::atomic<ULONG> refs{1};
  GUID guid{};
  UniqueBstr source;
  UniqueBstr description;
  UniqueBstr helpFile;
  DWORD helpContext = 0;
};

// The thread's current error object, owned (one reference).
thread_local IErrorInfo* threadError = nullptr;

}  // namespace

extern "C" {

HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** errorInfo) {
  if (!errorInfo) return E_INVALIDARG;
  auto* object = new (std::nothrow) ErrorObject;
  *errorInfo = object;
  return object ? S_OK : E_OUTOFMEMORY;
}

HRESULT WINAPI SetErrorInfo(ULONG, IErrorInfo* errorInfo) {
  if (errorInfo) errorInfo->AddRef();
  IErrorInfo* previous = threadError;
  threadError = errorInfo;
  if (previous) previous->Release();
  return S_OK;
}

HRESULT WINAPI GetErrorInfo(ULONG, IErrorInfo** errorInfo) {
  if (!errorInfo) return E_INVALIDARG;
  *errorInfo = threadError;
  threadError = nullptr;
  return *errorInfo ? S_OK : S_FALSE;
}

}  // extern "C"
