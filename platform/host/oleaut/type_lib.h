// The host's ITypeLib object over a library read by typelib_reader.cpp, and the helpers its
// type-info objects (type_info.h) share with it.
//
// A TypeLib owns its type-info objects: two views per type (the type as stored, and for a
// dual interface its interface view). The views count their references on the library, so
// that a caller holding any type info keeps the whole library, and the views, alive.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/oleaut/type_info.h"
#include "platform/host/oleaut/typelib_data.h"
#include "platform/hresult.h"
#include "platform/owners.h"

namespace velmor::host::oleaut {

class TypeLib final : public ITypeLib2 {
 public:
  static HRESULT Create(std::unique_ptr<LibraryData> data, ITypeLib** library);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  UINT STDMETHODCALLTYPE GetTypeInfoCount() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** typeInfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** typeInfo) override;
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) override;
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** typeComp) override;
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext,
                                             BSTR* helpFile) override;
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG hash, BOOL* found) override;
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG hash, ITypeInfo** typeInfos, MEMBERID* members,
                                     USHORT* found) override;
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) override;
  // ITypeLib2
  HRESULT STDMETHODCALLTYPE GetCustData(REFGUID guid, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetLibStatistics(ULONG* uniqueNames, ULONG* uniqueNameChars) override;
  HRESULT STDMETHODCALLTYPE GetDocumentation2(INT index, LCID locale, BSTR* helpString, DWORD* helpStringContext,
                                              BSTR* helpStringDll) override;
  HRESULT STDMETHODCALLTYPE GetAllCustData(CUSTDATA* data) override;

  const LibraryData& Data() const { return *data_; }
  TypeInfo& View(UINT index, bool interfaceView) { return *views_[2 * index + (interfaceView ? 1 : 0)]; }
  // The library of an import-file entry, loaded on first use and kept until this one goes.
  [[nodiscard]] HRESULT ImportedLibrary(size_t file, ITypeLib** library);

 private:
  explicit TypeLib(std::unique_ptr<LibraryData> data);
  ~TypeLib();

  std::atomic<ULONG> refs_{1};
  std::unique_ptr<LibraryData> data_;
  std::vector<std::unique_ptr<TypeInfo>> views_;
  std::mutex importMutex_;
  std::vector<ComPtr<ITypeLib>> imports_;
};

// Our own type info behind an ITypeInfo pointer, or null for anybody else's.
extern const IID kHostTypeInfo;
TypeInfo* AsHostTypeInfo(ITypeInfo* typeInfo);

// Helpers shared by the objects.
bool NamesEqualIgnoringCase(const OLECHAR* a, const std::u16string& b);
[[nodiscard]] HRESULT MakeBstr(const std::u16string& text, BSTR* out);
void StoredToVariant(const StoredValue& value, VARIANT& out);
[[nodiscard]] HRESULT FindCustomData(const CustomData& data, REFGUID guid, VARIANT* value);
[[nodiscard]] HRESULT CopyAllCustomData(const CustomData& data, CUSTDATA* out);

}  // namespace velmor::host::oleaut
