// VARIANT helpers: initialisation, clearing, copying and the value conversions that
// argument passing through ITypeInfo::Invoke needs (numbers, booleans, strings, objects).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/hresult.h"
#include "platform/platform.h"

namespace {

// Conversion flag that makes a boolean turn into the words True or False rather than a number when
// it becomes text; only FormatNumber reads it.
#define VARIANT_ALPHABOOL 0x02

bool IsInterfaceType(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// Integers of every automation type, signed and unsigned 64-bit alike, held exactly: the
// x87 extended format has a 64-bit significand on both x86 targets, and 32-bit x86 has no
// 128-bit integer type.
using WideInteger = long double;
// Compilation stops where long double is no wider than double, whose 53-bit significand would
// round VT_I8 and VT_UI8 values such as 2^63+1.
static_assert(std::numeric_limits<WideInteger>::digits >= 64);

// A numeric value on its way between two types: integers exactly, the rest as floating point.
struct Number {
  bool isFloat = false;
  WideInteger integer = 0;
  long double real = 0;
};

// Loads a numeric-like VARIANT into a fresh Number, relying on isFloat starting false. True reads
// as -1 and empty as 0. Currency loses its fixed four decimals, so an int64 of 12345 becomes
// 1.2345. Any other type returns false, which Convert reports as DISP_E_BADVARTYPE.
bool ReadNumber(const VARIANT& v, Number& out) {
  switch (v.vt) {
    case VT_EMPTY: out.integer = 0; return true;
    case VT_I1: out.integer = v.cVal; return true;
    case VT_UI1: out.integer = v.bVal; return true;
    case VT_I2: out.integer = v.iVal; return true;
    case VT_UI2: out.integer = v.uiVal; return true;
    case VT_I4: out.integer = v.lVal; return true;
    case VT_UI4: out.integer = v.ulVal; return true;
    case VT_INT: out.integer = v.intVal; return true;
    case VT_UINT: out.integer = v.uintVal; return true;
    case VT_I8: out.integer = v.llVal; return true;
    case VT_UI8: out.integer = v.ullVal; return true;
    case VT_BOOL: out.integer = v.boolVal ? -1 : 0; return true;
    case VT_R4:
      out.isFloat = true;
      out.real = v.fltVal;
      return true;
    case VT_R8:
      out.isFloat = true;
      out.real = v.dblVal;
      return true;
    case VT_DATE:
      out.isFloat = true;
      out.real = v.date;
      return true;
    case VT_CY:
      out.isFloat = true;
      out.real = (long double)v.cyVal.int64 / 10000;
      return true;
    default: return false;
  }
}

// Text to number: optional blanks, sign, digits, fraction and exponent, as the automation
// parser accepts them; anything else is a type mismatch.
[[nodiscard]] HRESULT ParseNumber(BSTR text, Number& out) {
  std::string ascii;
  UINT length = SysStringLen(text);
  for (UINT i = 0; i < length; ++i) {
    // A non-ASCII unit rejects the whole text rather than being skipped.
    if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(text[i]));
  }
  // Only spaces and tabs are trimmed, so "  42\t" becomes "42"; an empty text, or one made only of
  // blanks, is a mismatch.
  size_t begin = ascii.find_first_not_of(" \t");
  size_t end = ascii.find_last_not_of(" \t");
  if (begin == std::string::npos) return DISP_E_TYPEMISMATCH;
  ascii = ascii.substr(begin, end - begin + 1);
  const char* start = ascii.c_str();
  char* stop = nullptr;
  errno = 0;
  // Whole-number text is tried as an integer first so it keeps all 64 bits. "1e3" stops at 'e',
  // fails the full-consumption test and falls through to strtold, giving 1000 as floating point.
  long long asInteger = std::strtoll(start, &stop, 10);
  if (*stop == 0 && errno == 0 && stop != start) {
    out.integer = asInteger;
    return S_OK;
  }
  // Digits that fill the text but exceed long long, such as "99999999999999999999", are reported
  // as overflow here and are not reparsed as floating point.
  if (*stop == 0 && errno == ERANGE) return DISP_E_OVERFLOW;
  errno = 0;
  long double asReal = std::strtold(start, &stop);
  if (stop == start || *stop != 0) return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE) return DISP_E_OVERFLOW;
  // strtold accepts words such as inf and nan, so they are turned away here.
  if (std::isnan(asReal) || std::isinf(asReal)) return DISP_E_TYPEMISMATCH;
  out.isFloat = true;
  out.real = asReal;
  return S_OK;
}

// Floating point to integer rounds half to even, as automation conversions do.
bool ToInteger(const Number& n, WideInteger& out) {
  if (!n.isFloat) {
    out = n.integer;
    return true;
  }
  // nearbyintl follows the current rounding mode, which by default rounds half to even: 2.5
  // becomes 2 and 3.5 becomes 4.
  long double rounded = std::nearbyintl(n.real);
  // The negated test also rejects NaN. Values far outside the combined VT_I8/VT_UI8 range fail
  // before the cast; Narrow applies the exact limits.
  if (!(rounded > -1.8e19L && rounded < 1.9e19L)) return false;
  out = static_cast<WideInteger>(rounded);
  return true;
}

// Example: 255.6 to VT_UI1 rounds to 256, exceeds 255 and gives DISP_E_OVERFLOW with out
// untouched; true (-1) to VT_UI2 also overflows because low is 0.
template <typename T>
[[nodiscard]] HRESULT Narrow(const Number& n, long double low, long double high, T& out) {
  WideInteger value;
  if (!ToInteger(n, value)) return DISP_E_OVERFLOW;
  if (value < low || value > high) return DISP_E_OVERFLOW;
  out = static_cast<T>(value);
  return S_OK;
}

// vt is set only after the value is written, so a failed conversion leaves a fresh out as
// VT_EMPTY.
[[nodiscard]] HRESULT WriteNumber(const Number& n, VARTYPE vt, VARIANT& out) {
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1: hr = Narrow(n, -128, 127, out.cVal); break;
    case VT_UI1: hr = Narrow(n, 0, 255, out.bVal); break;
    case VT_I2: hr = Narrow(n, -32768, 32767, out.iVal); break;
    case VT_UI2: hr = Narrow(n, 0, 65535, out.uiVal); break;
    case VT_I4: hr = Narrow(n, -2147483648.0L, 2147483647.0L, out.lVal); break;
    case VT_INT: hr = Narrow(n, -2147483648.0L, 2147483647.0L, out.intVal); break;
    case VT_UI4: hr = Narrow(n, 0, 4294967295.0L, out.ulVal); break;
    case VT_UINT: hr = Narrow(n, 0, 4294967295.0L, out.uintVal); break;
    case VT_I8: hr = Narrow(n, -9223372036854775808.0L, 9223372036854775807.0L, out.llVal); break;
    case VT_UI8: hr = Narrow(n, 0, 18446744073709551615.0L, out.ullVal); break;
    // Any nonzero value is true without rounding first, so 0.4 gives VARIANT_TRUE.
    case VT_BOOL: out.boolVal = (n.isFloat ? n.real != 0 : n.integer != 0) ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_R4: {
      long double v = n.isFloat ? n.real : (long double)n.integer;
      // Only magnitudes past the largest finite float overflow; smaller ones simply lose precision
      // in the cast.
      if (std::fabs(v) > 3.402823466e38L) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(v);
      break;
    }
    case VT_R8: out.dblVal = static_cast<double>(n.isFloat ? n.real : (long double)n.integer); break;
    case VT_DATE: out.date = static_cast<double>(n.isFloat ? n.real : (long double)n.integer); break;
    case VT_CY: {
      // Currency is an int64 count of ten-thousandths: 1.23456 scales to 12345.6 and rounds to
      // 12346. The ±9.2e18 bound keeps the rounded value inside int64 before the cast.
      long double v = (n.isFloat ? n.real : (long double)n.integer) * 10000;
      if (!(v > -9.2e18L && v < 9.2e18L)) return DISP_E_OVERFLOW;
      out.cyVal.int64 = static_cast<LONGLONG>(std::nearbyintl(v));
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  if (SUCCEEDED(hr)) out.vt = vt;
  return hr;
}

// Without VARIANT_ALPHABOOL a boolean prints as -1 or 0. Floats get 7 significant digits when they
// came from VT_R4 and 15 otherwise. Non-negative integers print unsigned, so UI8 values above the
// signed maximum keep every digit. A null result means allocation failed.
BSTR FormatNumber(const Number& n, VARTYPE sourceType, USHORT flags) {
  char buffer[64];
  if (sourceType == VT_BOOL && (flags & VARIANT_ALPHABOOL))
    std::snprintf(buffer, sizeof buffer, "%s", n.integer ? "True" : "False");
  else if (n.isFloat)
    std::snprintf(buffer, sizeof buffer, "%.*Lg", sourceType == VT_R4 ? 7 : 15, n.real);
  else if (n.integer < 0)
    std::snprintf(buffer, sizeof buffer, "%lld", (long long)n.integer);
  else
    std::snprintf(buffer, sizeof buffer, "%llu", (unsigned long long)n.integer);
  OLECHAR wide[64];
  size_t i = 0;
  // The text is ASCII, so each byte widens to exactly one UTF-16 unit.
  for (; buffer[i]; ++i) wide[i] = static_cast<unsigned char>(buffer[i]);
  wide[i] = 0;
  return SysAllocString(wide);
}

// Converts a value that is not by reference; `out` is a fresh VARIANT.
[[nodiscard]] HRESULT Convert(const VARIANT& in, USHORT flags, VARTYPE vt, VARIANT& out) {
  // Equal types take a deep copy: a BSTR is duplicated and an interface gains a reference that out
  // owns.
  if (in.vt == vt) return VariantCopy(&out, &in);
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) {
    if (in.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (IsInterfaceType(vt)) {
    if (!IsInterfaceType(in.vt)) return DISP_E_TYPEMISMATCH;
    if (!in.punkVal) {
      // An empty reference stays empty, whichever interface it is declared as.
      out.vt = vt;
      out.punkVal = nullptr;
      return S_OK;
    }
    void* object = nullptr;
    // out keeps the reference QueryInterface adds, so clearing out balances it. A refusal becomes
    // a type mismatch rather than QueryInterface's own error.
    HRESULT hr = in.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    out.vt = vt;
    out.punkVal = static_cast<IUnknown*>(object);
    return S_OK;
  }
  if (vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (in.vt == VT_EMPTY && vt == VT_BSTR) {
    // Nothing reads as no text, not as the number zero.
    out.bstrVal = SysAllocStringLen(nullptr, 0);
    if (!out.bstrVal) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return S_OK;
  }
  // Null, error codes and objects have no numeric or text reading, so past this point in.vt is a
  // value type.
  if (in.vt == VT_NULL || in.vt == VT_ERROR || IsInterfaceType(in.vt)) return DISP_E_TYPEMISMATCH;

  Number number;
  if (in.vt == VT_BSTR) {
    if (vt == VT_BOOL) {
      // Booleans also read back from the words they are written as.
      static const OLECHAR kTrue[] = {'T', 'r', 'u', 'e', 0}, kFalse[] = {'F', 'a', 'l', 's', 'e', 0};
      auto same = [&](const OLECHAR* word) {
        UINT length = SysStringLen(in.bstrVal), i = 0;
        // Setting bit 0x20 folds letter case, so TRUE and tRuE match. The length test rejects
        // prefixes such as Tru and longer texts such as Truex.
        for (; i < length && word[i]; ++i)
          if ((in.bstrVal[i] | 0x20) != (word[i] | 0x20)) return false;
        return i == length && !word[i];
      };
      if (same(kTrue) || same(kFalse)) {
        out.vt = VT_BOOL;
        out.boolVal = same(kTrue) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      }
    }
    // Any other text must parse as a number: "12" to VT_BOOL gives true, while "yes" or " True"
    // with a blank gives DISP_E_TYPEMISMATCH.
    RETURN_IF_FAILED(ParseNumber(in.bstrVal, number));
  } else if (!ReadNumber(in, number)) {
    return DISP_E_BADVARTYPE;
  }
  if (vt == VT_BSTR) {
    BSTR text = FormatNumber(number, in.vt, flags);
    if (!text) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    out.bstrVal = text;
    return S_OK;
  }
  return WriteNumber(number, vt, out);
}

// The value a by-reference VARIANT points at, as a plain VARIANT (not owning anything).
bool Dereference(const VARIANT& in, VARIANT& out) {
  // The copy shares the pointed-to BSTR or interface without duplicating or AddRef, so it must
  // never be cleared.
  VariantInit(&out);
  VARTYPE base = in.vt & ~VT_BYREF;
  if (!in.byref) return false;
  if (base == VT_VARIANT) {
    out = *in.pvarVal;
    // Only one level of indirection is followed; a VARIANT holding a further reference is refused.
    return !(out.vt & VT_BYREF);
  }
  // Cases are grouped by storage width. Union members overlap, so copying bits through bVal, iVal,
  // lVal or llVal delivers the same value to boolVal, fltVal, dblVal, date or cyVal.
  out.vt = base;
  switch (base) {
    case VT_I1:
    case VT_UI1: out.bVal = *in.pbVal; return true;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: out.iVal = *in.piVal; return true;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: out.lVal = *in.plVal; return true;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY: out.llVal = *in.pllVal; return true;
    case VT_BSTR: out.bstrVal = *in.pbstrVal; return true;
    case VT_UNKNOWN:
    case VT_DISPATCH: out.punkVal = *in.ppunkVal; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

void WINAPI VariantInit(VARIANTARG* value) {
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* value) {
  if (!value) return E_INVALIDARG;
  // A by-reference value points at storage owned elsewhere, so nothing is freed for it.
  if (!(value->vt & VT_BYREF)) {
    switch (value->vt) {
      case VT_BSTR: SysFreeString(value->bstrVal); break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (value->punkVal) value->punkVal->Release();
        break;
      default: break;
    }
  }
  VariantInit(value);
  return S_OK;
}

void WINAPI ClearCustData(CUSTDATA* data) {
  if (!data) return;
  // Each value is released before the array holding it is freed; resetting count and pointer makes
  // a second call do nothing.
  for (DWORD i = 0; i < data->cCustData; ++i) (void)VariantClear(&data->prgCustData[i].varValue);
  CoTaskMemFree(data->prgCustData);
  data->cCustData = 0;
  data->prgCustData = nullptr;
}

HRESULT WINAPI VariantCopy(VARIANTARG* target, const VARIANTARG* source) {
  if (!target || !source) return E_INVALIDARG;
  // Clearing target first would otherwise free the source's own BSTR or reference.
  if (target == source) return S_OK;
  // The copy is finished before target is touched, so a failed allocation returns with target
  // unchanged.
  VARIANT copy = *source;
  if (!(source->vt & VT_BYREF)) {
    if (source->vt == VT_BSTR && source->bstrVal) {
      copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if (IsInterfaceType(source->vt) && source->punkVal) {
      source->punkVal->AddRef();
    }
  }
  VariantClear(target);
  *target = copy;
  return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* target, const VARIANTARG* source, USHORT flags, VARTYPE type) {
  if (!target || !source) return E_INVALIDARG;
  // A by-reference source is replaced by a non-owning view of its value; source itself is never
  // freed here.
  VARIANT value = *source;
  if (source->vt & VT_BYREF) {
    if (!Dereference(*source, value)) return DISP_E_BADVARTYPE;
  }
  if (type & (VT_BYREF | VT_ARRAY | VT_VECTOR)) return DISP_E_BADVARTYPE;
  VARIANT result;
  // result is built apart from target, so target is released and replaced only when the conversion
  // succeeds.
  VariantInit(&result);
  RETURN_IF_FAILED(Convert(value, flags, type, result));
  VariantClear(target);
  *target = result;
  return S_OK;
}

}  // extern "C"
