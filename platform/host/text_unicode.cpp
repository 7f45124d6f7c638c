// UTF-8 and UTF-16 for the host's registry and tools, the registry's upper-casing of names,
// and the active code page's text as UTF-16.
#include "platform/host/text_unicode.h"

#include <locale.h>
#include <wctype.h>

#include <memory>
#include <mutex>

#include "platform/host/text.h"

namespace velmor::host::text {

// Encodes in 1 to 4 bytes by range, with the lead byte's high bits giving the length. U+00E9
// becomes 0xC3 0xA9: 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The caller must keep `i` below `s.size()`, since `s[i]` is read unchecked. On failure `i` is
// left where it was, so the caller can report the offset.
bool NextUtf8(std::string_view s, size_t& i, char32_t& c) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  int extra;
  char32_t min;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, c = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // The last continuation byte sits at `i + extra`, so that index must be inside the view.
  if (i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3F);
  }
  // `min` refuses overlong forms (C0 80 decodes to 0, below 0x80), and the other tests refuse code
  // points past U+10FFFF and UTF-16's surrogate range.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  // Each input byte yields at most one unit, because a 4-byte sequence gives two, so the input
  // size is an upper bound.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    if (!NextUtf8(utf8, i, c)) return false;
    // Splits into a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which gives 0xD800+0x3D and
    // 0xDC00+0x200, that is D83D DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return true;
}

namespace {

// Appends the UTF-8 of `utf16`; an unpaired surrogate is refused, or written as U+FFFD.
bool AppendUtf16AsUtf8(std::u16string_view utf16, std::string& out, bool lossy) {
  out.reserve(out.size() + utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // `++i` consumes the low surrogate so the loop does not visit it again.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!lossy) return false;
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return true;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view utf16, std::string& utf8) {
  utf8.clear();
  // `utf8` is cleared first, so on a false return it holds the text before the bad unit.
  return AppendUtf16AsUtf8(utf16, utf8, false);
}

std::string Utf16ToUtf8Lossy(std::u16string_view utf16) {
  std::string utf8;
  AppendUtf16AsUtf8(utf16, utf8, true);
  return utf8;
}

std::u16string Utf16FromBytes(const unsigned char* bytes, size_t count) {
  // `count / 2` drops an odd trailing byte. Units are little-endian: bytes 0x41 0x00 give u'A'.
  std::u16string out(count / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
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
    // Every unit starts as itself, so surrogates and any unit skipped below stay unchanged.
    for (unsigned c = 0; c < 65536; ++c) units[c] = static_cast<char16_t>(c);
    for (unsigned c = 'a'; c <= 'z'; ++c) units[c] = static_cast<char16_t>(c - 0x20);
    locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (unicode == static_cast<locale_t>(nullptr)) {
      // Without the tables, the Latin-1 letters at least.
      for (unsigned c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7) units[c] = static_cast<char16_t>(c - 0x20);
      // ÿ's upper case lies outside Latin-1, and 0xF7 (÷) has no upper case.
      units[0xFF] = 0x178;
      return;
    }
    for (unsigned c = 0x80; c < 65536; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      wint_t upper = towupper_l(static_cast<wint_t>(c), unicode);
      // An upper case outside the plane cannot fit in one unit, so such letters keep their lower
      // case.
      if (upper == static_cast<wint_t>(c) || upper < 0x80 || upper >= 0x10000) continue;
      units[c] = static_cast<char16_t>(upper);
    }
    freelocale(unicode);
  }
};

const UpperTable& Upper() {
  // The 128 KiB table is built once, on first use; initialisation of the function-local static is
  // thread-safe in C++11 and later.
  static const std::unique_ptr<UpperTable> table = std::make_unique<UpperTable>();
  return *table;
}

}  // namespace

char16_t UpperUnit(char16_t unit) {
  // ASCII is folded here without touching the table, so a name that is all ASCII never builds it.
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
  // The first call with no buffer returns the length needed and the second fills it. A result of 0
  // or less (failure) yields an empty string.
  int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
  std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, out.data(), units);
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  int length = static_cast<int>(utf16.size());
  LPCWCH wide = utf16.data();
  int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  // The measured byte count may differ from the unit count for a multibyte code page.
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace velmor::host::text
