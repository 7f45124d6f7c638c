// A type library and a type description that stand in for the registered ones, so that
// the holder and the dispatch operations can be watched without a registry: they count
// references, loads and calls, and fail where a test tells them to.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "server/identifiers.h"

namespace velmor::test {

// One member of the type description: the id it maps to and whether GetDocumentation will hand its
// name out.
struct FakeFunction {
  std::u16string name;
  DISPID memberId;
  bool nameReadable = true;
};

// A type description whose answers come from `functions`, and which records each GetIDsOfNames and
// Invoke it receives so that a test can check what the server forwarded.
struct FakeTypeInfo : ITypeInfo2 {
  std::atomic<LONG> refCount{1};  // the test's own reference
  std::vector<FakeFunction> functions;
  bool offersTypeInfo2 = false;
  bool attributesFail = false;
  std::atomic<int> idsOfNamesCalls{0};
  std::vector<UINT> idsOfNamesCounts;  // the count of every whole request
  int invokeCalls = 0;
  // The arguments of the latest Invoke, kept as they arrived so a test can compare them by
  // address.
  void* invokedInstance = nullptr;
  DISPID invokedMember = 0;
  WORD invokedFlags = 0;
  DISPPARAMS* invokedParams = nullptr;
  VARIANT* invokedResult = nullptr;
  EXCEPINFO* invokedException = nullptr;
  UINT* invokedArgumentError = nullptr;
  // Storage for the answers of GetTypeAttr and GetFuncDesc: they live in this object, so the
  // matching release calls free nothing.
  TYPEATTR attributes{};
  std::vector<FUNCDESC> descriptions;

  // Answers for ITypeInfo2 only when offersTypeInfo2 is set, so a test can run with a description
  // that has it and with one that lacks it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ITypeInfo) ||
        (offersTypeInfo2 && IsEqualGUID(iid, IID_ITypeInfo2))) {
      *object = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount); }
  // Never frees: the object lives in the fixture, and the count is only read to check that
  // references were balanced.
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refCount); }

  // Fails when attributesFail is set; otherwise reports one function per entry of `functions`, the
  // count a reader walks GetFuncDesc by.
  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) override {
    if (attributesFail) return E_OUTOFMEMORY;
    attributes.cFuncs = static_cast<WORD>(functions.size());
    *attr = &attributes;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR*) override {}
  // Fills in only the member id of the function at `index`.
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) override {
    if (index >= functions.size()) return TYPE_E_ELEMENTNOTFOUND;
    descriptions.resize(functions.size());
    descriptions[index] = FUNCDESC{};
    descriptions[index].memid = functions[index].memberId;
    *desc = &descriptions[index];
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC*) override {}
  // Only the name may be asked for: any other out pointer is refused with E_INVALIDARG. The first
  // function with the id wins; an unreadable one gives TYPE_E_ELEMENTNOTFOUND, and the name is a
  // fresh BSTR the caller must free.
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* docString, DWORD* helpContext,
                                             BSTR* helpFile) override {
    if (docString != nullptr || helpContext != nullptr || helpFile != nullptr) return E_INVALIDARG;
    for (const FakeFunction& function : functions) {
      if (function.memberId != member) continue;
      if (!function.nameReadable) return TYPE_E_ELEMENTNOTFOUND;
      *name = SysAllocString(function.name.c_str());
      return *name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // Maps like a real type description: the first name to a member without regard to
  // letter case, each further name to a parameter id (here 100 + its position).
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    ++idsOfNamesCalls;
    idsOfNamesCounts.push_back(count);
    // Zero names succeed with nothing written.
    if (count == 0) return S_OK;
    for (const FakeFunction& function : functions) {
      // The first match in list order wins, so Dup maps to 30 here although the later entry holds
      // 50.
      if (SameIgnoringCase(function.name, names[0])) {
        ids[0] = function.memberId;
        // For {Alpha, p, q} this writes 10, 101 and 102.
        for (UINT i = 1; i < count; ++i) ids[i] = static_cast<MEMBERID>(100 + i);
        return S_OK;
      }
    }
    // An unknown first name leaves every id as it was.
    return DISP_E_UNKNOWNNAME;
  }
  // Records every argument as received and succeeds for any member in `functions`, whatever the
  // flags; the result VARIANT is never written.
  HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
    ++invokeCalls;
    invokedInstance = instance;
    invokedMember = member;
    invokedFlags = flags;
    invokedParams = params;
    invokedResult = result;
    invokedException = exception;
    invokedArgumentError = argumentError;
    for (const FakeFunction& function : functions) {
      if (function.memberId == member) return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  // Compares under ASCII case folding only: adding 32 turns 'A' through 'Z' into 'a' through 'z',
  // so "ALPHA" equals "Alpha".
  static bool SameIgnoringCase(const std::u16string& a, const OLECHAR* b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    size_t i = 0;
    for (; i < a.size(); ++i) {
      // b ending early, or any letter differing after folding, ends the match.
      if (b[i] == 0 || lower(a[i]) != lower(b[i])) return false;
    }
    // b must end exactly where a does, so "Alphax" does not match "Alpha", and an empty a matches
    // only an empty b.
    return b[i] == 0;
  }

  // Not used by the server.
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID, BSTR*, UINT, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib**, UINT*) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}
  HRESULT STDMETHODCALLTYPE GetTypeKind(TYPEKIND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeFlags(ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFuncIndexOfMemId(MEMBERID, INVOKEKIND, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVarIndexOfMemId(MEMBERID, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustData(REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFuncCustData(UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParamCustData(UINT, UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVarCustData(UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetImplTypeCustData(UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDocumentation2(MEMBERID, LCID, BSTR*, DWORD*, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllCustData(CUSTDATA*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllFuncCustData(UINT, CUSTDATA*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllParamCustData(UINT, UINT, CUSTDATA*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllVarCustData(UINT, CUSTDATA*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllImplTypeCustData(UINT, CUSTDATA*) override { return E_NOTIMPL; }
};

// A type library that knows one interface, IID_INIVO_VELMOR, and hands out `info` for it.
struct FakeTypeLib : ITypeLib {
  // Starts at 1 for the test's reference; Release never frees, and TearDown expects 1 again.
  std::atomic<LONG> refCount{1};
  FakeTypeInfo* info = nullptr;
  HRESULT typeInfoResult = S_OK;  // a failure: the library does not describe the interface

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ITypeLib)) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refCount); }
  // typeInfoResult is checked before the guid, so a set failure comes back for any request; on
  // success the caller owns the reference added to info.
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** typeInfo) override {
    *typeInfo = nullptr;
    if (FAILED(typeInfoResult)) return typeInfoResult;
    if (!IsEqualGUID(guid, IID_INIVO_VELMOR)) return TYPE_E_ELEMENTNOTFOUND;
    info->AddRef();
    *typeInfo = info;
    return S_OK;
  }
  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return 1; }
  // Only GetTypeInfoOfGuid is served; the rest answer E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT, TYPEKIND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT, BSTR*, BSTR*, DWORD*, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR, ULONG, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR*) override {}
};

// What LoadRegTypeLib does for the tests: hands out `library` unless told to fail, and
// counts the loads. Checks that it is asked for the class's library, version 1.0.
struct FakeRegistration {
  // Set by each test's SetUp to the fixture's library.
  static inline FakeTypeLib* library = nullptr;
  static inline HRESULT loadResult = S_OK;
  // Atomic because the racing test loads from several threads at once.
  static inline std::atomic<int> loads{0};
  static inline std::atomic<int> wrongRequests{0};
  static inline std::chrono::milliseconds delay{0};  // widens the window of a racing load

  // The load is counted before anything else, so failed loads are counted too, and a request for
  // any other library or version is counted as wrong without being refused. The sleep comes before
  // the answer, holding the caller inside the load.
  static HRESULT WINAPI Load(REFGUID libraryId, WORD major, WORD minor, LCID, ITypeLib** result) {
    ++loads;
    if (!IsEqualGUID(libraryId, LIBID_Torvane_VELMOR) || major != 1 || minor != 0) ++wrongRequests;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    *result = nullptr;
    if (FAILED(loadResult)) return loadResult;
    // The reference added here belongs to the caller; TearDown's count of 1 shows it was released.
    library->AddRef();
    *result = library;
    return S_OK;
  }
};

}  // namespace velmor::test
