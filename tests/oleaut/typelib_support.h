// Small owners and helpers shared by the type-library tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "tests/support/text.h"

namespace velmor::test {

// Holds the results of type-library calls until the tests are done with them. Ref owns one
// interface pointer and releases it on Reset, on Out or when destroyed. Take turns a returned BSTR
// into text and frees it, and Load widens a path for LoadTypeLib.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Copying is refused so one pointer is never released twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Reset(); }
  // Releases any held pointer first, so refilling through Out() never leaks the previous one.
  T** Out() {
    Reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Takes ownership of a BSTR and gives its text.
inline std::string Take(BSTR text) {
  // Narrows before freeing, since the text is gone after SysFreeString.
  std::string out = Narrow(text);
  SysFreeString(text);
  return out;
}

// The wide temporary lives until the call returns, so c_str stays valid throughout.
inline HRESULT Load(const char* path, ITypeLib** library) { return LoadTypeLib(Wide(path).c_str(), library); }

const GUID kLibraryId = {0x2A6F9D3C, 0x5E14, 0x4B8A, {0x8D, 0x07, 0xC3, 0xB1, 0xE4, 0x6F, 0x9A, 0x72}};
const GUID kClassId = {0x6D2C4A91, 0x3B7E, 0x4F05, {0x9C, 0x18, 0x2E, 0x7A, 0x5B, 0x0D, 0x4C, 0x63}};
const GUID kInterfaceId = {0xC49E2B07, 0x81A6, 0x4D3F, {0xB2, 0xC5, 0x7F, 0x1E, 0x09, 0xA6, 0xD2, 0x58}};
const GUID kStdoleId = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID kTestLibraryId = {0x5B0E2C10, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
const GUID kCalculatorId = {0x5B0E2C11, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};

}  // namespace velmor::test
