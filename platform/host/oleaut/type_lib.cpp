// ITypeLib over a read type library, and the helpers its type infos share.
#include "platform/host/oleaut/type_lib.h"

#include <new>

#include "platform/host/kernel/allocator.h"

namespace velmor::host::oleaut {

namespace {

OLECHAR FoldCase(OLECHAR c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  return c;
}

}  // namespace

bool NamesEqualIgnoringCase(const OLECHAR* a, const std::u16string& b) {
  if (!a) return false;
  size_t i = 0;
  for (; i < b.size(); ++i)
    if (!a[i] || FoldCase(a[i]) != FoldCase(b[i])) return false;
  return a[i] == 0;
}

HRESULT MakeBstr(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

void StoredToVariant(const StoredValue& value, VARIANT& out) {
  VariantInit(&out);
  if (value.vt == VT_BSTR) {
    out.vt = VT_BSTR;
    out.bstrVal = value.nullText ? nullptr : SysAllocStringLen(value.text.data(), UINT(value.text.size()));
    if (!value.nullText && !out.bstrVal) out.vt = VT_EMPTY;
    return;
  }
  out.vt = value.vt;
  out.llVal = value.integer;
}

HRESULT FindCustomData(const CustomData& data, REFGUID guid, VARIANT* value) {
  if (!value) return E_INVALIDARG;
  VariantInit(value);
  if (!data) return S_OK;
  for (const auto& [itemGuid, item] : *data) {
    if (itemGuid == guid) {
      StoredToVariant(item, *value);
      if (item.vt == VT_BSTR && !item.nullText && !value->bstrVal) return E_OUTOFMEMORY;
      return S_OK;
    }
  }
  return S_OK;  // absent custom data reads as an empty value
}

HRESULT CopyAllCustomData(const CustomData& data, CUSTDATA* out) {
  if (!out) return E_INVALIDARG;
  out->cCustData = 0;
  out->prgCustData = nullptr;
  if (!data || data->empty()) return S_OK;
  const CustomDataList& list = *data;
  auto* items = static_cast<CUSTDATAITEM*>(CoTaskMemAlloc(sizeof(CUSTDATAITEM) * list.size()));
  if (!items) return E_OUTOFMEMORY;
  for (size_t i = 0; i < list.size(); ++i) {
    items[i].guid = list[i].first;
    StoredToVariant(list[i].second, items[i].varValue);
  }
  out->cCustData = DWORD(list.size());
  out->prgCustData = items;
  return S_OK;
}

// Every ITypeInfo of this platform is ours; this private interface id confirms it.
const IID kHostTypeInfo = {0x7a1d3e55, 0x0c2b, 0x4e9f, {0x9d, 0x41, 0x6b, 0x0e, 0x52, 0x33, 0xa8, 0x17}};

TypeInfo* AsHostTypeInfo(ITypeInfo* typeInfo) {
  if (!typeInfo) return nullptr;
  void* self = nullptr;
  if (FAILED(typeInfo->QueryInterface(kHostTypeInfo, &self))) return nullptr;
  // The caller's own reference keeps it alive; this one only identified it.
  static_cast<TypeInfo*>(self)->Release();
  return static_cast<TypeInfo*>(self);
}

// --- TypeLib ----------------------------------------------------------------------------

TypeLib::TypeLib(std::unique_ptr<LibraryData> data) : data_(std::move(data)) {
  size_t count = data_->types.size();
  views_.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    views_.push_back(std::make_unique<TypeInfo>(*this, UINT(i), false));
    views_.push_back(std::make_unique<TypeInfo>(*this, UINT(i), true));
  }
  imports_ = std::vector<ComPtr<ITypeLib>>(data_->importFiles.size());
}

TypeLib::~TypeLib() {
  views_.clear();  // views release the views of other libraries they hold first
  imports_.clear();
}

HRESULT TypeLib::Create(std::unique_ptr<LibraryData> data, ITypeLib** library) {
  // The library is the caller's object, so it is one allocation a test can make fail.
  if (ShouldFailAllocation()) return E_OUTOFMEMORY;
  *library = new (std::nothrow) TypeLib(std::move(data));
  return *library ? S_OK : E_OUTOFMEMORY;
}

HRESULT TypeLib::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ITypeLib || riid == IID_ITypeLib2) {
    *object = static_cast<ITypeLib2*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG TypeLib::AddRef() { return ++refs_; }

ULONG TypeLib::Release() {
  ULONG count = --refs_;
  if (count == 0) delete this;
  return count;
}

UINT TypeLib::GetTypeInfoCount() { return UINT(data_->types.size()); }

HRESULT TypeLib::GetTypeInfo(UINT index, ITypeInfo** typeInfo) {
  if (!typeInfo) return E_INVALIDARG;
  *typeInfo = nullptr;
  if (index >= data_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
  *typeInfo = &View(index, false);
  AddRef();
  return S_OK;
}

HRESULT TypeLib::GetTypeInfoType(UINT index, TYPEKIND* kind) {
  if (!kind) return E_INVALIDARG;
  if (index >= data_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
  *kind = data_->types[index].kind;
  return S_OK;
}

HRESULT TypeLib::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** typeInfo) {
  if (!typeInfo) return E_INVALIDARG;
  *typeInfo = nullptr;
  for (size_t i = 0; i < data_->types.size(); ++i)
    if (data_->types[i].guid == guid) return GetTypeInfo(UINT(i), typeInfo);
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeLib::GetLibAttr(TLIBATTR** attr) {
  if (!attr) return E_INVALIDARG;
  *attr = nullptr;
  if (ShouldFailAllocation()) return E_OUTOFMEMORY;
  auto* result = new (std::nothrow) TLIBATTR{};
  if (!result) return E_OUTOFMEMORY;
  NoteBlockAllocated();
  result->guid = data_->guid;
  result->lcid = data_->lcid;
  result->syskind = data_->sysKind;
  result->wMajorVerNum = data_->majorVersion;
  result->wMinorVerNum = data_->minorVersion;
  result->wLibFlags = data_->flags;
  *attr = result;
  return S_OK;
}

void TypeLib::ReleaseTLibAttr(TLIBATTR* attr) {
  if (!attr) return;
  NoteBlockFreed();
  delete attr;
}

HRESULT TypeLib::GetTypeComp(ITypeComp** typeComp) {
  if (typeComp) *typeComp = nullptr;
  return E_NOTIMPL;
}

HRESULT TypeLib::GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) {
  if (name) *name = nullptr;
  if (docString) *docString = nullptr;
  if (helpFile) *helpFile = nullptr;
  if (index >= 0 && size_t(index) >= data_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
  if (index < -1) return TYPE_E_ELEMENTNOTFOUND;
  const std::u16string* nameText = &data_->name;
  const std::u16string* docText = data_->hasDocString ? &data_->docString : nullptr;
  DWORD context = data_->helpContext;
  if (index >= 0) {
    const TypeEntry& type = data_->types[index];
    nameText = &type.name;
    docText = type.hasDocString ? &type.docString : nullptr;
    context = type.helpContext;
  }
  // Handed out all together or not at all.
  UniqueBstr nameCopy, docCopy, helpFileCopy;
  if (name) RETURN_IF_FAILED(MakeBstr(*nameText, nameCopy.Out()));
  if (docString && docText) RETURN_IF_FAILED(MakeBstr(*docText, docCopy.Out()));
  if (helpFile && data_->hasHelpFile) RETURN_IF_FAILED(MakeBstr(data_->helpFile, helpFileCopy.Out()));
  if (name) *name = nameCopy.Detach();
  if (docString) *docString = docCopy.Detach();
  if (helpFile) *helpFile = helpFileCopy.Detach();
  if (helpContext) *helpContext = context;
  return S_OK;
}

HRESULT TypeLib::GetDocumentation2(INT index, LCID locale, BSTR* helpString, DWORD* helpStringContext,
                                   BSTR* helpStringDll) {
  if (index >= 0) {
    if (size_t(index) >= data_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    return View(UINT(index), false)
        .GetDocumentation2(MEMBERID_NIL, locale, helpString, helpStringContext, helpStringDll);
  }
  if (helpString) *helpString = nullptr;
  if (helpStringDll) *helpStringDll = nullptr;
  if (index < -1) return TYPE_E_ELEMENTNOTFOUND;
  // Handed out together or not at all.
  UniqueBstr helpStringCopy, helpStringDllCopy;
  if (helpString && data_->hasDocString) RETURN_IF_FAILED(MakeBstr(data_->docString, helpStringCopy.Out()));
  if (helpStringDll && data_->hasHelpStringDll)
    RETURN_IF_FAILED(MakeBstr(data_->helpStringDll, helpStringDllCopy.Out()));
  if (helpString) *helpString = helpStringCopy.Detach();
  if (helpStringDll) *helpStringDll = helpStringDllCopy.Detach();
  if (helpStringContext) *helpStringContext = data_->helpStringContext;
  return S_OK;
}

HRESULT TypeLib::GetCustData(REFGUID guid, VARIANT* value) {
  return FindCustomData(data_->customData, guid, value);
}

HRESULT TypeLib::GetAllCustData(CUSTDATA* data) { return CopyAllCustomData(data_->customData, data); }

// The name table's own counts, as the file's header gives them.
HRESULT TypeLib::GetLibStatistics(ULONG* uniqueNames, ULONG* uniqueNameChars) {
  if (!uniqueNames) return E_INVALIDARG;
  *uniqueNames = data_->nameCount;
  if (uniqueNameChars) *uniqueNameChars = data_->nameChars;
  return S_OK;
}

// Whether a type or one of its members or parameters has the name; on a match the caller's
// buffer gets the name's stored spelling, as the platform does.
HRESULT TypeLib::IsName(LPOLESTR name, ULONG, BOOL* found) {
  if (!name || !found) return E_INVALIDARG;
  *found = FALSE;
  const std::u16string* match = nullptr;
  for (const TypeEntry& type : data_->types) {
    if (NamesEqualIgnoringCase(name, type.name)) match = &type.name;
    for (const FuncInfo& func : type.funcs) {
      if (!match && NamesEqualIgnoringCase(name, func.name)) match = &func.name;
      for (const ParamInfo& param : func.params)
        if (!match && param.hasName && NamesEqualIgnoringCase(name, param.name)) match = &param.name;
    }
    for (const VarInfo& var : type.vars)
      if (!match && NamesEqualIgnoringCase(name, var.name)) match = &var.name;
    if (match) break;
  }
  if (!match) return S_OK;
  std::copy(match->begin(), match->end(), name);
  *found = TRUE;
  return S_OK;
}

// The types whose name, or one of whose members' names, is `name`: up to *found of them.
HRESULT TypeLib::FindName(LPOLESTR name, ULONG, ITypeInfo** typeInfos, MEMBERID* members, USHORT* found) {
  if (!name || !typeInfos || !members || !found || *found == 0) return E_INVALIDARG;
  USHORT capacity = *found, count = 0;
  for (size_t i = 0; i < data_->types.size() && count < capacity; ++i) {
    const TypeEntry& type = data_->types[i];
    MEMBERID member = MEMBERID_NIL;
    bool hit = NamesEqualIgnoringCase(name, type.name);
    for (const FuncInfo& func : type.funcs)
      if (!hit && NamesEqualIgnoringCase(name, func.name)) {
        hit = true;
        member = func.memberId;
      }
    for (const VarInfo& var : type.vars)
      if (!hit && NamesEqualIgnoringCase(name, var.name)) {
        hit = true;
        member = var.memberId;
      }
    if (!hit) continue;
    typeInfos[count] = &View(UINT(i), false);
    AddRef();
    members[count] = member;
    ++count;
  }
  *found = count;
  return S_OK;
}

HRESULT TypeLib::ImportedLibrary(size_t file, ITypeLib** library) {
  *library = nullptr;
  if (file >= imports_.size()) return TYPE_E_INVDATAREAD;
  std::lock_guard<std::mutex> lock(importMutex_);
  if (!imports_[file]) {
    // The platform finds an imported library by its registration first, and by its file
    // name (in the system folder) when it is not registered. Only the name counts: a
    // folder in it would let a library file send the loader to any file on the machine,
    // a device that never ends among them.
    const ImportFile& import = data_->importFiles[file];
    ITypeLib* loaded = nullptr;
    HRESULT hr = LoadRegTypeLib(import.libraryId, import.majorVersion, import.minorVersion, import.lcid, &loaded);
    // Running out of memory is no reason to look elsewhere.
    if (FAILED(hr) && hr != E_OUTOFMEMORY) {
      std::u16string name = import.fileName;
      const size_t folder = name.find_last_of(u"/\\");
      if (folder != std::u16string::npos) name.erase(0, folder + 1);
      if (name.empty()) return TYPE_E_CANTLOADLIBRARY;
      hr = LoadTypeLib(name.c_str(), &loaded);
    }
    RETURN_IF_FAILED(hr);
    imports_[file].Reset(loaded);
  }
  *library = imports_[file].Get();
  return S_OK;
}

}  // namespace velmor::host::oleaut
