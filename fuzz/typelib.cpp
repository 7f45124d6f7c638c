// Arbitrary bytes to the type-library reader; whatever loads is walked completely: every
// type, its attributes, functions with their names and documentation, variables,
// implemented types and their references.
#include <cstddef>
#include <cstdint>

#include "platform/host/oleaut/typelib_paths.h"
#include "platform/platform.h"

namespace {

void Walk(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return;
  BSTR name = nullptr, doc = nullptr;
  if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr))) {
    SysFreeString(name);
    SysFreeString(doc);
  }
  for (UINT f = 0; f < attr->cFuncs; ++f) {
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(f, &func))) continue;
    BSTR names[16] = {};
    UINT count = 0;
    if (SUCCEEDED(info->GetNames(func->memid, names, 16, &count)))
      for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    if (SUCCEEDED(info->GetDocumentation(func->memid, &name, &doc, nullptr, nullptr))) {
      SysFreeString(name);
      SysFreeString(doc);
    }
    info->ReleaseFuncDesc(func);
  }
  for (UINT v = 0; v < attr->cVars; ++v) {
    VARDESC* var = nullptr;
    if (FAILED(info->GetVarDesc(v, &var))) continue;
    if (SUCCEEDED(info->GetDocumentation(var->memid, &name, nullptr, nullptr, nullptr))) SysFreeString(name);
    info->ReleaseVarDesc(var);
  }
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    HREFTYPE ref;
    INT flags;
    info->GetImplTypeFlags(i, &flags);
    if (FAILED(info->GetRefTypeOfImplType(i, &ref))) continue;
    ITypeInfo* target = nullptr;
    // Local references only: imports would go to the registry and the disk.
    if ((ref & 1) == 0 && SUCCEEDED(info->GetRefTypeInfo(ref, &target))) target->Release();
  }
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
    if (SUCCEEDED(library->GetDocumentation(i, &name, nullptr, nullptr, nullptr))) SysFreeString(name);
    if (i < 0) continue;
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfo(UINT(i), &info))) continue;
    Walk(info);
    info->Release();
  }
  library->Release();
  return 0;
}
