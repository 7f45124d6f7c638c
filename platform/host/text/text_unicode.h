// The host's one codec for UTF-8 and UTF-16: the code-point primitives every conversion is
// built from (the Windows conversion calls, the registry, the resource and hive readers, the
// velmor command), whole-string conversions on top of them, and the upper-casing the
// registry compares names with. Host-internal; not part of the seam.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::host::text {

// What a decoder gives for bytes or units that spell no character.
constexpr char32_t kNotACodePoint = 0xFFFFFFFF;
// What lossy conversions write in their place.
constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
constexpr bool IsLeadSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsTrailSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// --- code points -----------------------------------------------------------------------
// These stay inline: the conversion calls run them once a character over whole scripts.

// Decodes the UTF-8 sequence that starts `bytes` (`left` > 0 bytes available) and returns
// how many bytes it takes. Only well-formed UTF-8 decodes: no overlong form, no surrogate,
// nothing past U+10FFFF. For anything else `codePoint` is kNotACodePoint and the count is
// that of the sequence's longest well-formed start (at least 1), so that a caller that
// writes one replacement for it goes on where Windows goes on.
inline size_t DecodeUtf8(const unsigned char* bytes, size_t left, char32_t& codePoint) {
  const unsigned char first = bytes[0];
  if (first < 0x80) {
    codePoint = first;
    return 1;
  }
  size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // the range the second byte may take
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    value = first & 0x0F;
    if (first == 0xE0) low = 0xA0;   // no overlong three-byte form
    if (first == 0xED) high = 0x9F;  // no encoded surrogate
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    value = first & 0x07;
    if (first == 0xF0) low = 0x90;   // no overlong four-byte form
    if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    codePoint = kNotACodePoint;
    return 1;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = i < left ? bytes[i] : 0;
    const bool fits = i < left && (i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF);
    if (!fits) {
      codePoint = kNotACodePoint;
      return i;
    }
    value = value << 6 | (next & 0x3F);
  }
  codePoint = value;
  return length;
}

// The UTF-8 bytes of a code point (at most U+10FFFF) into `out`; returns how many (1 to 4).
inline size_t EncodeUtf8(char32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | c >> 12);
    out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | c >> 18);
  out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The code point that starts `units` (`left` > 0 units available) and how many units it
// takes: 2 for a surrogate pair, else 1. An unpaired surrogate comes back as itself, for the
// caller to refuse or replace (IsSurrogate).
inline size_t DecodeUtf16(const char16_t* units, size_t left, char32_t& codePoint) {
  const char32_t first = units[0];
  if (IsLeadSurrogate(first) && left > 1 && IsTrailSurrogate(units[1])) {
    codePoint = 0x10000 + ((first - 0xD800) << 10) + (char32_t(units[1]) - 0xDC00);
    return 2;
  }
  codePoint = first;
  return 1;
}

// The UTF-16 units of a code point into `out`; returns how many (1, or 2 for a pair).
inline size_t EncodeUtf16(char32_t c, char16_t out[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// --- strings -----------------------------------------------------------------------------

// One code point as UTF-8, and one decoded from UTF-8 at `i` (advanced past it; false for
// ill-formed UTF-8, `i` then unchanged).
void AppendUtf8(std::string& out, char32_t codePoint);
bool NextUtf8(std::string_view utf8, size_t& i, char32_t& codePoint);

// False (and `utf16` unspecified) for ill-formed UTF-8.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& utf16);
// False (and `utf8` unspecified) for an unpaired surrogate, which UTF-8 cannot carry.
bool Utf16ToUtf8(std::u16string_view utf16, std::string& utf8);
// The same, with each unpaired surrogate written as U+FFFD: for messages and listings.
std::string Utf16ToUtf8Lossy(std::u16string_view utf16);
// UTF-16LE bytes (no byte-order mark), as regedit writes its files, to UTF-8; false for an
// odd length or an unpaired surrogate.
bool Utf16LeToUtf8(std::string_view bytes, std::string& utf8);

// UTF-16 code units as little-endian bytes, and back (an odd last byte is dropped).
std::u16string Utf16FromBytes(const unsigned char* bytes, size_t count);
void AppendUtf16Bytes(std::u16string_view utf16, std::basic_string<unsigned char>& out);

// --- names -------------------------------------------------------------------------------

// The upper case of one UTF-16 unit as the registry folds names: a simple one-to-one map over
// the Basic Multilingual Plane; surrogates and units without a single upper case stay.
char16_t UpperUnit(char16_t unit);
// A name upper-cased unit by unit: two names are the same key or value exactly when these
// are equal, and keys sort by them.
std::u16string UpperName(std::u16string_view name);
bool SameName(std::u16string_view a, std::u16string_view b);

// --- the active code page ------------------------------------------------------------------

// Text in the active ANSI code page to UTF-16 and back, as MultiByteToWideChar and
// WideCharToMultiByte with CP_ACP convert it (bytes that name nothing become the page's
// replacement, units the page lacks its default character).
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view utf16);

// --- Latin-1 ---------------------------------------------------------------------------------

// 8-bit text read as ISO 8859-1, whatever the active code page: each byte becomes the UTF-16
// unit of the same value. For formats that store their names that way.
std::u16string Latin1ToUtf16(std::string_view bytes);

}  // namespace velmor::host::text
