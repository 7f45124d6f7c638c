#include "automation/type_info_holder.h"

#include <cstring>

#include "platform/owners.h"

#include "server/identifiers.h"
#include "server/server_module.h"

namespace velmor::server {

TypeInfoHolder typeInfoHolder = {&IID_INIVO_VELMOR,
                                 &LIBID_Torvane_VELMOR,
                                 kTypeLibraryMajorVersion,
                                 kTypeLibraryMinorVersion,
                                 nullptr,
                                 nullptr,
                                 0,
                                 nullptr,
                                 0};

ITypeInfo* TypeInfoHolder::LoadedTypeInfo() const { return __atomic_load_n(&typeInfo, __ATOMIC_ACQUIRE); }

HRESULT TypeInfoHolder::EnsureLoaded(LCID locale) {
  if (LoadedTypeInfo() != nullptr) return S_OK;
  HRESULT result = S_OK;
  {
    CriticalSectionGuard guard(&serverModule.sharedLock);
    // Another thread may have loaded it between the test above and taking the lock.
    if (LoadedTypeInfo() == nullptr) result = LoadUnderLock(locale);
  }
  // The holder asks once to be released at shutdown, by the first pass that took the lock,
  // whatever came of it: a client retrying while the library is unregistered must not add
  // a node with every call. A node that cannot be made is not worth a failure; a later
  // pass tries again.
  if (__atomic_exchange_n(&releaseQueued, 1, __ATOMIC_ACQ_REL) == 0 &&
      FAILED(AddTermCallback(&serverModule, ReleaseTypeInfo, this)))
    __atomic_store_n(&releaseQueued, 0, __ATOMIC_RELEASE);
  return result;
}

HRESULT TypeInfoHolder::LoadUnderLock(LCID locale) {
  ComPtr<ITypeLib> library;
  RETURN_IF_FAILED(loader != nullptr
                       ? loader(*libraryId, majorVersion, minorVersion, locale, library.Out())
                       : LoadRegTypeLib(*libraryId, majorVersion, minorVersion, locale, library.Out()));
  ComPtr<ITypeInfo> info;
  RETURN_IF_FAILED(library->GetTypeInfoOfGuid(*interfaceId, info.Out()));
  // Keep the richer interface when the description offers it; either way the holder ends
  // up with exactly one reference.
  ComPtr<ITypeInfo2> info2;
  if (SUCCEEDED(info->QueryInterface(IID_ITypeInfo2, info2.OutVoid())) && info2) info.Reset(info2.Detach());
  BuildNameCache(info.Get());
  // Published only now, with the cache complete.
  __atomic_store_n(&typeInfo, info.Detach(), __ATOMIC_RELEASE);
  return S_OK;
}

void TypeInfoHolder::BuildNameCache(ITypeInfo* info) {
  TypeAttrHolder attributes(info);
  if (FAILED(info->GetTypeAttr(attributes.Out())) || !attributes) return;
  nameCount = attributes->cFuncs;
  if (nameCount > 0) {
    nameCache = static_cast<NameCacheEntry*>(CoTaskMemAlloc(sizeof(NameCacheEntry) * nameCount));
    if (nameCache == nullptr) nameCount = 0;  // every name then goes to the type description
  }
  for (LONG index = 0; index < nameCount; ++index) {
    NameCacheEntry& entry = nameCache[index];
    entry = NameCacheEntry{nullptr, kEmptyNameLength, DISPID_UNKNOWN};
    FuncDescHolder description(info);
    if (FAILED(info->GetFuncDesc(static_cast<UINT>(index), description.Out())) || !description) continue;
    UniqueBstr name;
    if (SUCCEEDED(info->GetDocumentation(description->memid, name.Out(), nullptr, nullptr, nullptr)) && name) {
      entry.length = SysStringLen(name.Get());
      entry.memberId = description->memid;
      entry.name = name.Detach();
    }
  }
}

HRESULT TypeInfoHolder::LoadIfNeeded(LCID locale, ITypeInfo** info) {
  *info = LoadedTypeInfo();
  if (*info != nullptr) return S_OK;
  HRESULT result = EnsureLoaded(locale);
  *info = LoadedTypeInfo();
  return result;
}

HRESULT TypeInfoHolder::GetTypeInfo(LCID locale, ITypeInfo** result) {
  ITypeInfo* info = nullptr;
  HRESULT loaded = LoadIfNeeded(locale, &info);
  *result = info;
  if (info == nullptr) return loaded;
  info->AddRef();
  return S_OK;
}

HRESULT TypeInfoHolder::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) {
  ITypeInfo* info = nullptr;
  HRESULT result = LoadIfNeeded(locale, &info);
  if (info == nullptr) return result;
  for (UINT i = 0; i < count; ++i) {
    const OLECHAR* name = names[i];
    ULONG length = 0;
    while (name[length] != 0) ++length;
    // From the last entry down: of two members with one name, the later one answers.
    bool found = false;
    for (LONG index = nameCount - 1; index >= 0; --index) {
      const NameCacheEntry& entry = nameCache[index];
      if (entry.length == length && std::memcmp(entry.name, name, length * sizeof(OLECHAR)) == 0) {
        ids[i] = entry.memberId;
        found = true;
        break;
      }
    }
    if (found) continue;
    // The type description maps a request only whole: the first name as a member, the
    // others as its parameters.
    result = info->GetIDsOfNames(names, count, ids);
    if (FAILED(result)) return result;
  }
  return result;
}

void ReleaseTypeInfo(void* argument) {
  TypeInfoHolder* holder = static_cast<TypeInfoHolder*>(argument);
  if (holder->typeInfo != nullptr) {
    holder->typeInfo->Release();
    holder->typeInfo = nullptr;
  }
  if (holder->nameCache != nullptr) {
    for (LONG index = 0; index < holder->nameCount; ++index) SysFreeString(holder->nameCache[index].name);
    CoTaskMemFree(holder->nameCache);
    holder->nameCache = nullptr;
  }
  holder->nameCount = 0;
  __atomic_store_n(&holder->releaseQueued, 0, __ATOMIC_RELEASE);
}

}  // namespace velmor::server
