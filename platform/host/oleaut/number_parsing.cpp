// Text to unsigned 32-bit number, as OLE Automation converts strings: blanks around the
// number, an optional sign, thousands separators, a decimal fraction and an exponent, or the
// "&H" (hexadecimal) and "&O" (octal) forms. Fractions round half to even. Registry scripts
// use it for their "D" values.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace {

bool IsBlank(OLECHAR c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0xA0;
}

int DigitValue(OLECHAR c, int base) {
  int value = 36;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  return value < base ? value : -1;
}

const OLECHAR* SkipBlanks(const OLECHAR* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// "&H1F", "&o17": digits of the base, any number of leading zeros, at most 32 bits of value.
HRESULT ParseRadix(const OLECHAR* p, int base, ULONG* result) {
  if (DigitValue(*p, base) < 0) return DISP_E_TYPEMISMATCH;
  uint64_t value = 0;
  bool overflow = false;
  for (; DigitValue(*p, base) >= 0; ++p) {
    value = value * base + DigitValue(*p, base);
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0;
    }
  }
  if (*SkipBlanks(p) != 0) return DISP_E_TYPEMISMATCH;
  if (overflow) return DISP_E_OVERFLOW;
  *result = static_cast<ULONG>(value);
  return S_OK;
}

// Decimal form: [sign] digits with ',' grouping [. digits] [e [sign] digits].
HRESULT ParseDecimal(const OLECHAR* p, ULONG* result) {
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p = SkipBlanks(p + 1);
  }
  std::string digits;  // significant digits, leading zeros dropped
  long exponent = 0;   // value = digits * 10^exponent
  bool anyDigit = false;
  for (; (*p >= '0' && *p <= '9') || (*p == ',' && anyDigit); ++p) {
    if (*p == ',') continue;
    anyDigit = true;
    if (digits.empty() && *p == '0') continue;
    digits.push_back(static_cast<char>(*p));
  }
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      anyDigit = true;
      if (digits.empty() && *p == '0') {
        --exponent;
        continue;
      }
      digits.push_back(static_cast<char>(*p));
      --exponent;
    }
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool negativeExponent = false;
    if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
    if (!(*p >= '0' && *p <= '9')) return DISP_E_TYPEMISMATCH;
    long shift = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
      if (shift < 100000) shift = shift * 10 + (*p - '0');
    exponent += negativeExponent ? -shift : shift;
  }
  if (*SkipBlanks(p) != 0) return DISP_E_TYPEMISMATCH;

  // Split into the whole part and the fraction, then round the fraction half to even.
  long wholeDigits = static_cast<long>(digits.size()) + exponent;
  if (digits.empty() || wholeDigits < 0) {
    *result = 0;  // zero, or below one half
    return S_OK;
  }
  if (wholeDigits > 10) return DISP_E_OVERFLOW;
  uint64_t whole = 0;
  for (long i = 0; i < wholeDigits; ++i)
    whole = whole * 10 + (i < static_cast<long>(digits.size()) ? digits[i] - '0' : 0);
  if (wholeDigits < static_cast<long>(digits.size())) {
    int first = digits[wholeDigits] - '0';
    bool restNonZero = digits.find_first_not_of('0', wholeDigits + 1) != std::string::npos;
    if (first > 5 || (first == 5 && (restNonZero || (whole & 1) != 0))) ++whole;
  }
  if (whole > 0xFFFFFFFFull || (negative && whole != 0)) return DISP_E_OVERFLOW;
  *result = static_cast<ULONG>(whole);
  return S_OK;
}

}  // namespace

extern "C" HRESULT WINAPI VarUI4FromStr(LPCOLESTR text, LCID locale, ULONG flags, ULONG* result) {
  if (text == nullptr || result == nullptr) return E_INVALIDARG;
  const OLECHAR* p = SkipBlanks(text);
  if (p[0] == '&' && (p[1] == 'H' || p[1] == 'h')) return ParseRadix(p + 2, 16, result);
  if (p[0] == '&' && (p[1] == 'O' || p[1] == 'o')) return ParseRadix(p + 2, 8, result);
  return ParseDecimal(p, result);
}
