// Calls into an object's method table made by the compiler, in the methods' own calling
// convention (STDMETHODCALLTYPE), for the signatures made of machine words: Invoke makes most
// of its calls this way, prepared once per function, and leaves the rest to libffi.
//
// On 32-bit x86 a stdcall method's arguments are 32-bit words on the stack, whatever they
// hold (a double is two, a VARIANT four), so any run of up to kMaxTypedWords words is a call
// with that many word parameters. On x86-64 each argument takes a position: an integer or
// pointer goes in a general register or a stack slot, a float or double in a vector register.
// A call whose arguments are all words is a call with that many word parameters; one with
// floating-point arguments has a parameter of the matching type in each position, for up to
// the four positions the Windows x64 convention passes in registers.
#pragma once

#include <ffi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace velmor::host::oleaut {

constexpr size_t kMaxTypedWords = 16;

class TypedCall {
 public:
  // Prepares calls of `cif`'s signature, which must be a method's called as COM methods are;
  // false when it has no typed form. Integer and pointer results are taken; floating-point
  // and aggregate ones are not.
  bool Prepare(const ffi_cif& cif);

  // Puts argument `i` (its value at `value`, as libffi takes it; argument 0 is the object's
  // pointer) into `words` from `next` on, and answers the next free word.
  size_t Put(size_t i, const void* value, ULONG_PTR* words, size_t next) const;

  // Calls `method` with the words put, and answers what it returned, as libffi widens it.
  ULONGLONG Call(void* method, const ULONG_PTR* words) const { return caller_(method, words); }

  using Caller = ULONGLONG (*)(void* method, const ULONG_PTR* words);

 private:
  Caller caller_ = nullptr;
  std::array<uint8_t, kMaxTypedWords> types_{};  // each argument's libffi type code
};

[[gnu::always_inline]] inline size_t TypedCall::Put(size_t i, const void* value, ULONG_PTR* words,
                                                    size_t next) const {
  // Integers are widened as their type says, so that the callee may read the whole word.
  // Pointers and 32-bit integers, by far the most common, are tested for first.
  const uint8_t type = types_[i];
  if (type == FFI_TYPE_POINTER) {
    words[next] = reinterpret_cast<ULONG_PTR>(*static_cast<void* const*>(value));
    return next + 1;
  }
  if (type == FFI_TYPE_SINT32) {
    words[next] = ULONG_PTR(LONG_PTR(*static_cast<const int32_t*>(value)));
    return next + 1;
  }
  switch (type) {
    case FFI_TYPE_SINT8: words[next] = ULONG_PTR(LONG_PTR(*static_cast<const int8_t*>(value))); return next + 1;
    case FFI_TYPE_UINT8: words[next] = *static_cast<const uint8_t*>(value); return next + 1;
    case FFI_TYPE_SINT16: words[next] = ULONG_PTR(LONG_PTR(*static_cast<const int16_t*>(value))); return next + 1;
    case FFI_TYPE_UINT16: words[next] = *static_cast<const uint16_t*>(value); return next + 1;
    case FFI_TYPE_INT:
    case FFI_TYPE_SINT32: words[next] = ULONG_PTR(LONG_PTR(*static_cast<const int32_t*>(value))); return next + 1;
    case FFI_TYPE_UINT32: words[next] = *static_cast<const uint32_t*>(value); return next + 1;
    case FFI_TYPE_POINTER:
      words[next] = reinterpret_cast<ULONG_PTR>(*static_cast<void* const*>(value));
      return next + 1;
    case FFI_TYPE_FLOAT: {
      uint32_t bits;
      std::memcpy(&bits, value, sizeof bits);
      words[next] = bits;
      return next + 1;
    }
#if defined(__i386__)
    case FFI_TYPE_STRUCT:  // a VARIANT, word by word (Prepare left room for it)
      if (next > kMaxTypedWords - sizeof(VARIANT) / sizeof(ULONG_PTR)) return next;
      std::memcpy(&words[next], value, sizeof(VARIANT));
      return next + sizeof(VARIANT) / sizeof(ULONG_PTR);
#endif
    default:  // 64-bit integers and doubles: one word on x86-64, two on 32-bit x86
      std::memcpy(&words[next], value, 8);
      return next + 8 / sizeof(ULONG_PTR);
  }
}

}  // namespace velmor::host::oleaut
