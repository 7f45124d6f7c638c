// Owners of what the platform hands out: registry keys, modules, BSTRs, task memory,
// VARIANTs, interface references, the descriptions a type description lends, and a held critical
// section. Each one lets go of its resource on every way out of a scope.
//
// Every owner here can be moved and none can be copied, so a resource is let go exactly
// once. They are header-only and free of exceptions and of the standard library, so the
// DLL carries them as cheaply as the hand-written release they replace.
//
// The names follow one pattern: Get() lends the resource, Out() drops what is held and
// gives the slot for an out parameter, Detach() hands the resource on without letting it
// go, Reset() lets it go now.
#pragma once

#include "platform/platform.h"

namespace velmor {

// A resource of type Policy::Type released by Policy::Close; the type's zero value means
// "nothing held".
template <typename Policy>
class UniqueAny {
 public:
  using Type = typename Policy::Type;

  UniqueAny() = default;
  explicit UniqueAny(Type value) : value_(value) {}
  UniqueAny(UniqueAny&& other) noexcept : value_(other.Detach()) {}
  UniqueAny& operator=(UniqueAny&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  ~UniqueAny() { Reset(); }

  Type Get() const { return value_; }
  explicit operator bool() const { return value_ != Type(); }
  Type* Out() {
    Reset();
    return &value_;
  }
  Type Detach() {
    Type held = value_;
    value_ = Type();
    return held;
  }
  void Reset(Type value = Type()) {
    Type held = value_;
    value_ = value;
    if (held != Type()) (void)Policy::Close(held);
  }
  // Lets go now and gives the platform's answer, for the places where a failing close must
  // be reported; nothing held answers as a successful close.
  template <typename P = Policy>
  typename P::Result Close() {
    Type held = Detach();
    return held != Type() ? P::Close(held) : P::kNothingHeld;
  }

 private:
  Type value_ = Type();
};

struct KeyPolicy {
  using Type = HKEY;
  using Result = LONG;
  static constexpr LONG kNothingHeld = ERROR_SUCCESS;
  static LONG Close(HKEY key) { return RegCloseKey(key); }
};
// An open registry key. Never give it a predefined root: those are not closed.
using UniqueKey = UniqueAny<KeyPolicy>;

struct ModulePolicy {
  using Type = HMODULE;
  static BOOL Close(HMODULE module) { return FreeLibrary(module); }
};
// A module reference from LoadLibrary or LoadLibraryEx.
using UniqueModule = UniqueAny<ModulePolicy>;

struct BstrPolicy {
  using Type = BSTR;
  static int Close(BSTR text) {
    SysFreeString(text);
    return 0;
  }
};
using UniqueBstr = UniqueAny<BstrPolicy>;

template <typename T>
struct TaskMemoryPolicy {
  using Type = T*;
  static int Close(T* block) {
    CoTaskMemFree(block);
    return 0;
  }
};
// A block from the task allocator.
template <typename T>
using UniqueTaskMemory = UniqueAny<TaskMemoryPolicy<T>>;

// `count` elements of T from the task allocator; holds nothing when out of memory.
template <typename T>
UniqueTaskMemory<T> AllocateTaskMemory(SIZE_T count) {
  return UniqueTaskMemory<T>(static_cast<T*>(CoTaskMemAlloc(count * sizeof(T))));
}

// One counted reference to an interface, released when the owner goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller holds; adds none.
  explicit ComPtr(T* pointer) : pointer_(pointer) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(other.Detach()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { Reset(); }

  T* Get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  T** Out() {
    Reset();
    return &pointer_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* Detach() {
    T* held = pointer_;
    pointer_ = nullptr;
    return held;
  }
  void Reset(T* pointer = nullptr) {
    T* held = pointer_;
    pointer_ = pointer;
    if (held) held->Release();
  }

 private:
  T* pointer_ = nullptr;
};

// A VARIANT that is cleared when it goes: its string freed, its interface released, its
// array destroyed. Get() lends it, Out() clears it for an out parameter, Detach() hands its
// content on and leaves it empty.
class UniqueVariant {
 public:
  UniqueVariant() { VariantInit(&value_); }
  UniqueVariant(UniqueVariant&& other) noexcept : value_(other.Detach()) {}
  UniqueVariant& operator=(UniqueVariant&& other) noexcept {
    if (this != &other) {
      (void)VariantClear(&value_);
      value_ = other.Detach();
    }
    return *this;
  }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;
  ~UniqueVariant() { (void)VariantClear(&value_); }

  VARIANT* Get() { return &value_; }
  const VARIANT* Get() const { return &value_; }
  VARIANT* Out() {
    (void)VariantClear(&value_);
    return &value_;
  }
  VARIANT Detach() {
    VARIANT held = value_;
    VariantInit(&value_);
    return held;
  }
  void Reset() { (void)VariantClear(&value_); }

 private:
  VARIANT value_;
};

// Custom data (CUSTDATA) that GetAllCustData and its kin fill in, given back when the holder
// goes. Get() lends it as the out parameter.
class CustDataHolder {
 public:
  CustDataHolder() = default;
  CustDataHolder(const CustDataHolder&) = delete;
  CustDataHolder& operator=(const CustDataHolder&) = delete;
  ~CustDataHolder() { ClearCustData(&data_); }

  CUSTDATA* Get() { return &data_; }
  const CUSTDATA& operator*() const { return data_; }

 private:
  CUSTDATA data_{};
};

// Holds a critical section from construction to the end of the scope.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CRITICAL_SECTION* section) : section_(section) { EnterCriticalSection(section_); }
  ~CriticalSectionGuard() { LeaveCriticalSection(section_); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

// A description lent by a type description or library (TYPEATTR, FUNCDESC, VARDESC,
// TLIBATTR), handed back to its lender when the holder goes. The holder adds no reference
// to the lender, so it must be declared after whatever keeps the lender alive.
template <typename Policy>
class DescriptionHolder {
 public:
  using Lender = typename Policy::Lender;
  using Description = typename Policy::Description;

  explicit DescriptionHolder(Lender* lender) : lender_(lender) {}
  DescriptionHolder(DescriptionHolder&& other) noexcept : lender_(other.lender_), value_(other.value_) {
    other.value_ = nullptr;
  }
  DescriptionHolder& operator=(DescriptionHolder&& other) noexcept {
    if (this != &other) {
      Reset();
      lender_ = other.lender_;
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  DescriptionHolder(const DescriptionHolder&) = delete;
  DescriptionHolder& operator=(const DescriptionHolder&) = delete;
  ~DescriptionHolder() { Reset(); }

  Description* Get() const { return value_; }
  Description* operator->() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  Description** Out() {
    Reset();
    return &value_;
  }
  void Reset() {
    Description* held = value_;
    value_ = nullptr;
    if (held) Policy::Release(lender_, held);
  }

 private:
  Lender* lender_;
  Description* value_ = nullptr;
};

struct TypeAttrPolicy {
  using Lender = ITypeInfo;
  using Description = TYPEATTR;
  static void Release(ITypeInfo* lender, TYPEATTR* value) { lender->ReleaseTypeAttr(value); }
};
struct FuncDescPolicy {
  using Lender = ITypeInfo;
  using Description = FUNCDESC;
  static void Release(ITypeInfo* lender, FUNCDESC* value) { lender->ReleaseFuncDesc(value); }
};
struct VarDescPolicy {
  using Lender = ITypeInfo;
  using Description = VARDESC;
  static void Release(ITypeInfo* lender, VARDESC* value) { lender->ReleaseVarDesc(value); }
};
struct LibAttrPolicy {
  using Lender = ITypeLib;
  using Description = TLIBATTR;
  static void Release(ITypeLib* lender, TLIBATTR* value) { lender->ReleaseTLibAttr(value); }
};
using TypeAttrHolder = DescriptionHolder<TypeAttrPolicy>;
using FuncDescHolder = DescriptionHolder<FuncDescPolicy>;
using VarDescHolder = DescriptionHolder<VarDescPolicy>;
using LibAttrHolder = DescriptionHolder<LibAttrPolicy>;

}  // namespace velmor
