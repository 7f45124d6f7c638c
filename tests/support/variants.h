// VARIANT arguments as the Invoke tests pass them. Each is owned by whoever holds it and
// cleared with VariantClear.
#pragma once

#include <string_view>

#include "platform/platform.h"
#include "tests/support/text.h"

namespace velmor::test {

// An empty VARIANT of type `vt` whose value `fill` sets.
template <typename Fill>
VARIANT Variant(VARTYPE vt, Fill fill) {
  VARIANT x;
  VariantInit(&x);
  x.vt = vt;
  fill(x);
  return x;
}

inline VARIANT I4(LONG v) {
  return Variant(VT_I4, [v](VARIANT& x) { x.lVal = v; });
}
inline VARIANT R8(double v) {
  return Variant(VT_R8, [v](VARIANT& x) { x.dblVal = v; });
}
inline VARIANT Bool(bool v) {
  return Variant(VT_BOOL, [v](VARIANT& x) { x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; });
}
// A BSTR of the text, from UTF-16 or from UTF-8.
inline VARIANT Text(std::u16string_view v) {
  return Variant(VT_BSTR, [v](VARIANT& x) { x.bstrVal = SysAllocStringLen(v.data(), static_cast<UINT>(v.size())); });
}
inline VARIANT Text(std::string_view utf8) { return Text(Wide(utf8)); }

}  // namespace velmor::test
