// VARIANT arguments as the Invoke tests pass them. Each is owned by whoever holds it and
// cleared with VariantClear.
#pragma once

#include <string_view>

#include "platform/platform.h"
#include "tests/support/text.h"

namespace velmor::test {

inline VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

inline VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}

inline VARIANT Bool(bool v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}

// A BSTR of the text, from UTF-16 or from UTF-8.
inline VARIANT Text(std::u16string_view v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
  return x;
}
inline VARIANT Text(std::string_view utf8) { return Text(Wide(utf8)); }

}  // namespace velmor::test
