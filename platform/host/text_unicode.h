// UTF-8 and UTF-16 as the host's registry and its tools handle them, and the upper-casing
// the registry compares names with. Host-internal; not part of the seam.
#pragma once

#include <string>
#include <string_view>

namespace velmor::host::text {

// One code point as UTF-8, and one decoded from UTF-8 at `i` (advanced past it; false for a
// malformed sequence, an overlong form or a surrogate).
void AppendUtf8(std::string& out, char32_t codePoint);
bool NextUtf8(std::string_view utf8, size_t& i, char32_t& codePoint);

// False (and `utf16` unspecified) for malformed UTF-8.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& utf16);
// False (and `utf8` unspecified) for an unpaired surrogate, which UTF-8 cannot carry.
bool Utf16ToUtf8(std::u16string_view utf16, std::string& utf8);
// The same, with each unpaired surrogate written as U+FFFD: for messages and listings.
std::string Utf16ToUtf8Lossy(std::u16string_view utf16);

// UTF-16 code units as little-endian bytes, and back (an odd last byte is dropped).
std::u16string Utf16FromBytes(const unsigned char* bytes, size_t count);
void AppendUtf16Bytes(std::u16string_view utf16, std::basic_string<unsigned char>& out);

// The upper case of one UTF-16 unit as the registry folds names: a simple one-to-one map over
// the Basic Multilingual Plane; surrogates and units without a single upper case stay.
char16_t UpperUnit(char16_t unit);
// A name upper-cased unit by unit: two names are the same key or value exactly when these
// are equal, and keys sort by them.
std::u16string UpperName(std::u16string_view name);
bool SameName(std::u16string_view a, std::u16string_view b);

// Text in the active ANSI code page to UTF-16 and back, as MultiByteToWideChar and
// WideCharToMultiByte with CP_ACP convert it (bytes that name nothing become the page's
// replacement, units the page lacks its default character).
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view utf16);

}  // namespace velmor::host::text
