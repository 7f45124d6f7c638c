// The module-wide holder of INIVO_VELMOR's type description and of a cache of its member
// names, loaded on the first dispatch call that needs them and dropped at shutdown.
#pragma once

#include "platform/hresult.h"
#include "platform/platform.h"

namespace velmor::server {

struct NameCacheEntry {
  BSTR name;     // owned; null when the name could not be read
  ULONG length;  // from the string's length prefix; kEmptyNameLength for an empty entry
  DISPID memberId;
};

// Loads a registered type library; the platform's LoadRegTypeLib unless a test puts a
// stand-in in its place.
typedef HRESULT(WINAPI* TypeLibLoader)(REFGUID libraryId, WORD major, WORD minor, LCID locale, ITypeLib** library);

struct TypeInfoHolder {
  const GUID* interfaceId;
  const GUID* libraryId;
  WORD majorVersion;
  WORD minorVersion;
  // Set once, after the cache is complete, by a release store; read by acquire loads, so
  // a thread that sees it set uses it and the cache without a lock.
  ITypeInfo* typeInfo;
  NameCacheEntry* nameCache;
  LONG nameCount;
  TypeLibLoader loader;  // null: LoadRegTypeLib
  // Nonzero while ReleaseTypeInfo is on the module's shutdown list for this holder, so
  // that it goes there once however many calls try the load; cleared when it runs.
  LONG releaseQueued;

  // A length no name can have, marking an entry whose name could not be read.
  static constexpr ULONG kEmptyNameLength = 0xFFFFFFFFu;

  [[nodiscard]] HRESULT EnsureLoaded(LCID locale);
  // The load itself, by a thread that holds the module's shared lock and found nothing
  // loaded: the library, its description of the interface and the name cache.
  [[nodiscard]] HRESULT LoadUnderLock(LCID locale);
  [[nodiscard]] HRESULT GetTypeInfo(LCID locale, ITypeInfo** typeInfo);
  [[nodiscard]] HRESULT GetIDsOfNames(REFIID reserved, LPOLESTR* names, UINT count, LCID locale, DISPID* ids);
  void BuildNameCache(ITypeInfo* info);
  // The loaded type description, or null; an acquire load.
  ITypeInfo* LoadedTypeInfo() const;
  // The type description, loading it first when there is none yet. No reference is added.
  // Gives S_OK when it was there already, else the load's result (with a null description
  // when the load failed).
  [[nodiscard]] HRESULT LoadIfNeeded(LCID locale, ITypeInfo** info);
};

// Drops the holder's type description and cache; run from the module's term-callback list,
// after which the holder may queue itself again.
void ReleaseTypeInfo(void* holder);

// The module's one holder, for INIVO_VELMOR in the module's type library, version 1.0.
extern TypeInfoHolder typeInfoHolder;

}  // namespace velmor::server
