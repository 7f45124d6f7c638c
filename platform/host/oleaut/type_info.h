// The host's ITypeInfo2 object: one view of a type of a library a TypeLib (type_lib.h) owns.
// Its description calls are in type_info.cpp, its name mapping and late-bound calls
// (GetIDsOfNames, Invoke) in type_info_dispatch.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/oleaut/typelib_data.h"
#include "platform/hresult.h"
#include "platform/owners.h"

namespace velmor::host::oleaut {

class TypeLib;
struct CallPlans;

// One function as a view presents it: the record, the view of the type that declares it
// (another library's for inherited functions), and whether the view shows it as a
// dispatch function of a dual interface (return value taken from the retval parameter).
struct MemberFunc {
  const FuncInfo* info = nullptr;
  class TypeInfo* declaringView = nullptr;
  bool dispatchForm = false;
};

class TypeInfo final : public ITypeInfo2 {
 public:
  TypeInfo(TypeLib& library, UINT index, bool interfaceView);
  ~TypeInfo();

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // ITypeInfo
  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) override;
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** typeComp) override;
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) override;
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** desc) override;
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID member, BSTR* names, UINT maxNames, UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* refType) override;
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* docString, DWORD* helpContext,
                                             BSTR* helpFile) override;
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID member, INVOKEKIND kind, BSTR* dllName, BSTR* name,
                                        WORD* ordinal) override;
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE refType, ITypeInfo** typeInfo) override;
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID member, INVOKEKIND kind, PVOID* address) override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, PVOID* object) override;
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID member, BSTR* mops) override;
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** library, UINT* index) override;
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) override;
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* desc) override;
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* desc) override;
  // ITypeInfo2
  HRESULT STDMETHODCALLTYPE GetTypeKind(TYPEKIND* kind) override;
  HRESULT STDMETHODCALLTYPE GetTypeFlags(ULONG* flags) override;
  HRESULT STDMETHODCALLTYPE GetFuncIndexOfMemId(MEMBERID member, INVOKEKIND kind, UINT* index) override;
  HRESULT STDMETHODCALLTYPE GetVarIndexOfMemId(MEMBERID member, UINT* index) override;
  HRESULT STDMETHODCALLTYPE GetCustData(REFGUID guid, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetFuncCustData(UINT index, REFGUID guid, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetParamCustData(UINT funcIndex, UINT paramIndex, REFGUID guid,
                                             VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetVarCustData(UINT index, REFGUID guid, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetImplTypeCustData(UINT index, REFGUID guid, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetDocumentation2(MEMBERID member, LCID locale, BSTR* helpString,
                                              DWORD* helpStringContext, BSTR* helpStringDll) override;
  HRESULT STDMETHODCALLTYPE GetAllCustData(CUSTDATA* data) override;
  HRESULT STDMETHODCALLTYPE GetAllFuncCustData(UINT index, CUSTDATA* data) override;
  HRESULT STDMETHODCALLTYPE GetAllParamCustData(UINT funcIndex, UINT paramIndex, CUSTDATA* data) override;
  HRESULT STDMETHODCALLTYPE GetAllVarCustData(UINT index, CUSTDATA* data) override;
  HRESULT STDMETHODCALLTYPE GetAllImplTypeCustData(UINT index, CUSTDATA* data) override;

  const TypeEntry& Entry() const;
  TYPEKIND Kind() const;
  bool IsDualDispatchView() const;
  // The functions as this view presents them, worked out once. An inherited interface that
  // cannot be resolved fails the call and nothing is kept, so that a later call tries again.
  [[nodiscard]] HRESULT Funcs(const std::vector<MemberFunc>*& funcs);
  TypeLib& Library() { return library_; }

  // Resolves an hreftype met inside this view's descriptions.
  [[nodiscard]] HRESULT ResolveRef(HREFTYPE refType, TypeInfo** typeInfo);
  // Resolves a USERDEFINED type to the type it stands for (aliases followed).
  [[nodiscard]] HRESULT ResolveUserType(const TypeDescNode& type, TypeDescNode& resolved, TYPEKIND& kind,
                                        GUID& guid);

 private:
  [[nodiscard]] HRESULT CollectVtableFuncs(std::vector<MemberFunc>& funcs, int depth);
  HREFTYPE ExportRef(TypeInfo* declaringView, HREFTYPE refType);
  // The function of `member`, or null (S_OK) when the view shows none.
  [[nodiscard]] HRESULT FindFunc(MEMBERID member, const MemberFunc*& found);

  TypeLib& library_;
  UINT index_;
  bool interfaceView_;
  std::mutex mutex_;
  bool funcsReady_ = false;
  std::vector<MemberFunc> funcs_;
  std::vector<TypeInfo*> heldViews_;  // views of other libraries whose functions we show
  // Hreftypes of other libraries met in inherited functions, renumbered into this view.
  std::vector<std::pair<TypeInfo*, HREFTYPE>> foreignRefs_;
  // Invoke's prepared calls, one per function of Funcs(), made on first use
  // (type_info_dispatch.cpp).
  [[nodiscard]] HRESULT Plans(CallPlans*& plans) {
    // Read on every call, so the made table is published through one atomic pointer.
    if (CallPlans* ready = callPlansReady_.load(std::memory_order_acquire)) [[likely]] {
      plans = ready;
      return S_OK;
    }
    return MakePlans(plans);
  }
  [[nodiscard]] HRESULT MakePlans(CallPlans*& plans);
  std::mutex callPlansMutex_;
  std::atomic<CallPlans*> callPlansReady_{nullptr};
  std::shared_ptr<CallPlans> callPlans_;

  friend class TypeLib;
  friend struct InvokeCall;
};

}  // namespace velmor::host::oleaut
