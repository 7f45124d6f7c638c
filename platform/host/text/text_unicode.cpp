// The codec's whole-string conversions, the registry's upper-casing of names, and the active
// code page's text as UTF-16.
#include "platform/host/text/text_unicode.h"

#include <locale.h>
#include <wctype.h>

#include <memory>
#include <mutex>

#include "platform/host/text/text.h"

namespace velmor::host::text {

// Appends the one to four bytes EncodeUtf8 produces, so the code point must not exceed U+10FFFF.
void AppendUtf8(std::string& out, char32_t codePoint) {
  char bytes[4];
  out.append(bytes, EncodeUtf8(codePoint, bytes));
}

bool NextUtf8(std::string_view utf8, size_t& i, char32_t& codePoint) {
  char32_t decoded;
  // The result goes into a local first, so on ill-formed input neither `codePoint` nor `i` is
  // touched.
  size_t taken = DecodeUtf8(reinterpret_cast<const unsigned char*>(utf8.data()) + i, utf8.size() - i, decoded);
  if (decoded == kNotACodePoint) return false;
  codePoint = decoded;
  i += taken;
  return true;
}

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  // No UTF-8 sequence gives more UTF-16 units than it has bytes (four bytes give a pair), so the
  // input size is always enough.
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    i += DecodeUtf8(bytes + i, utf8.size() - i, c);
    // Stops at the first ill-formed sequence, with `out` holding only what came before it.
    if (c == kNotACodePoint) return false;
    char16_t units[2];
    out.append(units, EncodeUtf16(c, units));
  }
  return true;
}

namespace {

// Appends the UTF-8 of `utf16`; an unpaired surrogate is refused, or written as U+FFFD.
bool AppendUtf16AsUtf8(std::u16string_view utf16, std::string& out, bool lossy) {
  // Each unit becomes at least one byte, so this is the smallest size the output can reach.
  out.reserve(out.size() + utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    char32_t c;
    i += DecodeUtf16(utf16.data() + i, utf16.size() - i, c);
    if (IsSurrogate(c)) {
      if (!lossy) return false;
      c = kReplacementCharacter;
    }
    AppendUtf8(out, c);
  }
  return true;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view utf16, std::string& utf8) {
  utf8.clear();
  return AppendUtf16AsUtf8(utf16, utf8, false);
}

std::string Utf16ToUtf8Lossy(std::u16string_view utf16) {
  std::string utf8;
  AppendUtf16AsUtf8(utf16, utf8, true);
  return utf8;
}

bool Utf16LeToUtf8(std::string_view bytes, std::string& utf8) {
  // An odd length is refused here, even though Utf16FromBytes would quietly drop the last byte.
  if (bytes.size() % 2 != 0) return false;
  return Utf16ToUtf8(Utf16FromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), utf8);
}

std::u16string Utf16FromBytes(const unsigned char* bytes, size_t count) {
  std::u16string out(count / 2, u'\0');
  // Low byte first: the bytes 0x41 0x00 give the unit 0x0041.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

void AppendUtf16Bytes(std::u16string_view utf16, std::basic_string<unsigned char>& out) {
  out.reserve(out.size() + 2 * utf16.size());
  for (char16_t unit : utf16) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8));
  }
}

namespace {

// One upper case per unit, built once from the C library's Unicode case tables. Only
// one-to-one mappings within the plane are taken; a lower-case letter whose upper case is
// plain ASCII while it is not (dotless i, long s, the Kelvin sign's kin) stays as it is, so
// that no non-ASCII name ever matches an ASCII one.
struct UpperTable {
  char16_t units[65536];
  UpperTable() {
    for (unsigned c = 0; c < 65536; ++c) units[c] = static_cast<char16_t>(c);
    // ASCII is filled in directly, so the locale pass below starts at 0x80 and can never change
    // it.
    for (unsigned c = 'a'; c <= 'z'; ++c) units[c] = static_cast<char16_t>(c - 0x20);
    locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without a C.UTF-8 locale there are no Unicode case tables, and only the fallback below
    // applies.
    if (unicode == static_cast<locale_t>(nullptr)) {
      // Without the tables, the Latin-1 letters at least.
      for (unsigned c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7) units[c] = static_cast<char16_t>(c - 0x20);
      // ÿ's upper case is outside Latin-1.
      units[0xFF] = 0x178;
      return;
    }
    for (unsigned c = 0x80; c < 65536; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      wint_t upper = towupper_l(static_cast<wint_t>(c), unicode);
      // Dropping upper cases below 0x80 keeps U+0131 from folding to 'I' (0x49).
      if (upper == static_cast<wint_t>(c) || upper < 0x80 || upper >= 0x10000) continue;
      units[c] = static_cast<char16_t>(upper);
    }
    freelocale(unicode);
  }
};

const UpperTable& Upper() {
  // The table is 128 KiB, so it lives on the heap; it is built once, on the first call that needs
  // it.
  static const std::unique_ptr<UpperTable> table = std::make_unique<UpperTable>();
  return *table;
}

}  // namespace

char16_t UpperUnit(char16_t unit) {
  // ASCII never touches the table, so plain names do not pay for building it.
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  return Upper().units[unit];
}

std::u16string UpperName(std::u16string_view name) {
  std::u16string upper(name);
  for (char16_t& unit : upper) unit = UpperUnit(unit);
  return upper;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && UpperUnit(a[i]) != UpperUnit(b[i])) return false;
  return true;
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  if (ansi.empty()) return {};
  int length = static_cast<int>(ansi.size());
  // This is a size query. A failure returns 0, which leaves the result empty. The explicit length
  // means no NUL is counted.
  int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
  std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, out.data(), units);
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  int length = static_cast<int>(utf16.size());
  LPCWCH wide = utf16.data();
  // With no default character given, units the page lacks become '?'.
  int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::u16string Latin1ToUtf16(std::string_view bytes) {
  std::u16string wide;
  wide.reserve(bytes.size());
  // Going through unsigned char maps byte 0xE9 to U+00E9 rather than sign-extending it.
  for (char byte : bytes) wide.push_back(static_cast<unsigned char>(byte));
  return wide;
}

}  // namespace velmor::host::text
