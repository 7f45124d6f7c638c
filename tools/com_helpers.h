// Small owners for what the commands borrow from the COM and Automation runtime (interface
// pointers, BSTRs) and the text forms they print (GUIDs, wide strings, type-library enums).
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::tools {

// One counted reference to an interface, released when the owner goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { Reset(); }

  T* Get() const { return pointer; }
  T* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }
  // For an out parameter: drops what was held first.
  T** Out() {
    Reset();
    return &pointer;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (pointer) pointer->Release();
    pointer = nullptr;
  }

 private:
  T* pointer = nullptr;
};

// A BSTR that the holder owns.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text); }

  BSTR* Out() {
    SysFreeString(text);
    text = nullptr;
    return &text;
  }
  BSTR Get() const { return text; }
  // The text in UTF-8; "" for none.
  std::string Utf8() const;

 private:
  BSTR text = nullptr;
};

// "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}".
std::string GuidText(REFGUID guid);
std::string WideToUtf8(const OLECHAR* text);
// A UTF-8 argument as a zero-terminated wide string; false for malformed UTF-8.
bool Utf8ToWide(const std::string& utf8, std::basic_string<OLECHAR>& wide);

// Names of the type-library enumerations and flag sets, for printing.
const char* TypeKindName(TYPEKIND kind);
const char* SysKindName(SYSKIND kind);
const char* InvokeKindName(INVOKEKIND kind);
const char* FuncKindName(FUNCKIND kind);
const char* CallConvName(CALLCONV convention);
// "FDUAL | FOLEAUTOMATION", or "none".
std::string TypeFlagsText(WORD flags);
std::string LibFlagsText(WORD flags);
std::string ImplTypeFlagsText(INT flags);
std::string FuncFlagsText(WORD flags);
std::string ParamFlagsText(USHORT flags);
// "VT_UINT", "VT_UINT | VT_BYREF", ...
std::string VarTypeName(VARTYPE type);

}  // namespace velmor::tools
