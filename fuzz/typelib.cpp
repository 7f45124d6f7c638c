// Arbitrary bytes to the type-library reader; whatever loads is walked completely: every
// type, its attributes, functions with their names, parameters, defaults and
// documentation, variables with their constants, custom data, implemented types, and the
// types their descriptions refer to, and the library's name lookups.
#include <cstddef>
#include <cstdint>

#include "platform/host/oleaut/typelib_paths.h"
#include "platform/platform.h"

namespace {

// Copies a VARIANT handed out and clears the copy, so that any pointer inside is used.
void Touch(const VARIANT& value) {
  VARIANT copy;
  VariantInit(&copy);
  if (SUCCEEDED(VariantCopy(&copy, &value))) VariantClear(&copy);
}

void TouchAll(CUSTDATA& data) {
  for (DWORD i = 0; i < data.cCustData; ++i) {
    Touch(data.prgCustData[i].varValue);
    VariantClear(&data.prgCustData[i].varValue);
  }
  CoTaskMemFree(data.prgCustData);
}

// Follows a type description to its innermost level, resolving local references.
void Follow(ITypeInfo* info, const TYPEDESC& type) {
  const TYPEDESC* at = &type;
  for (int depth = 0; at && depth < 64; ++depth) {
    switch (at->vt) {
      case VT_PTR:
      case VT_SAFEARRAY: at = at->lptdesc; break;
      case VT_CARRAY: at = &at->lpadesc->tdescElem; break;
      case VT_USERDEFINED: {
        ITypeInfo* target = nullptr;
        // Local references only: imports would go to the registry and the disk.
        if ((at->hreftype & 1) == 0 && SUCCEEDED(info->GetRefTypeInfo(at->hreftype, &target))) target->Release();
        return;
      }
      default: return;
    }
  }
}

void Walk(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return;
  if (attr->typekind == TKIND_ALIAS) Follow(info, attr->tdescAlias);
  ITypeInfo2* info2 = nullptr;
  if (FAILED(info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&info2)))) info2 = nullptr;
  CUSTDATA data{};
  if (info2 && SUCCEEDED(info2->GetAllCustData(&data))) TouchAll(data);
  BSTR name = nullptr, doc = nullptr;
  if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr))) {
    SysFreeString(name);
    SysFreeString(doc);
  }
  for (UINT f = 0; f < attr->cFuncs; ++f) {
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(f, &func))) continue;
    Follow(info, func->elemdescFunc.tdesc);
    for (SHORT p = 0; p < func->cParams; ++p) {
      const ELEMDESC& param = func->lprgelemdescParam[p];
      Follow(info, param.tdesc);
      if (param.paramdesc.pparamdescex) Touch(param.paramdesc.pparamdescex->varDefaultValue);
      if (info2 && SUCCEEDED(info2->GetAllParamCustData(f, UINT(p), &data))) TouchAll(data);
    }
    if (info2 && SUCCEEDED(info2->GetAllFuncCustData(f, &data))) TouchAll(data);
    BSTR names[16] = {};
    UINT count = 0;
    if (SUCCEEDED(info->GetNames(func->memid, names, 16, &count))) {
      MEMBERID ids[16];
      if (count > 0) info->GetIDsOfNames(names, count, ids);
      for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    }
    if (SUCCEEDED(info->GetDocumentation(func->memid, &name, &doc, nullptr, nullptr))) {
      SysFreeString(name);
      SysFreeString(doc);
    }
    info->ReleaseFuncDesc(func);
  }
  for (UINT v = 0; v < attr->cVars; ++v) {
    VARDESC* var = nullptr;
    if (FAILED(info->GetVarDesc(v, &var))) continue;
    Follow(info, var->elemdescVar.tdesc);
    if (var->varkind == VAR_CONST && var->lpvarValue) Touch(*var->lpvarValue);
    if (info2 && SUCCEEDED(info2->GetAllVarCustData(v, &data))) TouchAll(data);
    if (SUCCEEDED(info->GetDocumentation(var->memid, &name, nullptr, nullptr, nullptr))) SysFreeString(name);
    info->ReleaseVarDesc(var);
  }
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    HREFTYPE ref;
    INT flags;
    info->GetImplTypeFlags(i, &flags);
    if (info2 && SUCCEEDED(info2->GetAllImplTypeCustData(i, &data))) TouchAll(data);
    if (FAILED(info->GetRefTypeOfImplType(i, &ref))) continue;
    ITypeInfo* target = nullptr;
    if ((ref & 1) == 0 && SUCCEEDED(info->GetRefTypeInfo(ref, &target))) target->Release();
  }
  if (info2) info2->Release();
  info->ReleaseTypeAttr(attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ITypeLib* library = nullptr;
  if (FAILED(velmor::host::oleaut::LoadTypeLibFromMemory(data, size, &library))) return 0;
  TLIBATTR* attr = nullptr;
  if (SUCCEEDED(library->GetLibAttr(&attr))) library->ReleaseTLibAttr(attr);
  for (INT i = -1; i < INT(library->GetTypeInfoCount()); ++i) {
    BSTR name = nullptr;
    if (SUCCEEDED(library->GetDocumentation(i, &name, nullptr, nullptr, nullptr))) {
      // Each type's name looked up again, as a client finding it by name does.
      OLECHAR buffer[300] = {};
      UINT length = SysStringLen(name);
      if (length < 299) {
        for (UINT c = 0; c < length; ++c) buffer[c] = name[c];
        BOOL found = FALSE;
        library->IsName(buffer, 0, &found);
        ITypeInfo* infos[4] = {};
        MEMBERID members[4];
        USHORT count = 4;
        if (SUCCEEDED(library->FindName(buffer, 0, infos, members, &count)))
          for (USHORT n = 0; n < count; ++n) infos[n]->Release();
      }
      SysFreeString(name);
    }
    if (i < 0) continue;
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfo(UINT(i), &info))) continue;
    Walk(info);
    info->Release();
  }
  library->Release();
  return 0;
}
