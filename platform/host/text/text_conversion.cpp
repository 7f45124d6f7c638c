// Conversions between the ANSI code pages (and UTF-8) and UTF-16, with the sizes, flags and
// failure codes Windows gives: -1 for a NUL-terminated input whose NUL is converted too, an
// output size of 0 to ask for the size needed, 0 and ERROR_INSUFFICIENT_BUFFER when the
// output does not fit.
#include <cstring>

#include "platform/host/text/text_codepage.h"
#include "platform/host/text/text_unicode.h"

#ifndef MB_PRECOMPOSED
#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#endif
#ifndef WC_ERR_INVALID_CHARS
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400
#endif

namespace velmor::host::text {
namespace {

// The character written for bytes that name no character: U+FFFD for UTF-8 input
// (kReplacementCharacter), and Windows' own choice for each ANSI page (U+30FB, the katakana
// middle dot, in 932).
char16_t DefaultWideFor(const CodePageTables& tables) {
  return tables.codePage == 932 ? char16_t(0x30FB) : char16_t('?');
}

// Output that either counts (no buffer) or stores into a bounded buffer and notices when the
// buffer is full.
template <typename Unit>
class Sink {
 public:
  Sink(Unit* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {}

  // False when the buffer cannot take `count` more units; nothing is written then.
  bool Put(const Unit* units, int count) {
    if (buffer_ != nullptr) {
      if (capacity_ - written_ < count) return false;
      for (int i = 0; i < count; ++i) buffer_[written_ + i] = units[i];
    }
    written_ += count;
    return true;
  }
  bool Put(Unit unit) { return Put(&unit, 1); }
  int Written() const { return written_; }

 private:
  Unit* buffer_;
  int capacity_;
  int written_ = 0;
};

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

int Utf8ToWide(DWORD flags, const unsigned char* text, int length, LPWSTR wide, int wideChars) {
  Sink<char16_t> sink(wide, wideChars);
  for (int i = 0; i < length;) {
    char32_t codePoint;
    i += static_cast<int>(DecodeUtf8(text + i, static_cast<size_t>(length - i), codePoint));
    if (codePoint == kNotACodePoint) {
      if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      codePoint = kReplacementCharacter;
    }
    // Most text is in the Basic Multilingual Plane: one unit, without the pair's detour.
    bool fits;
    if (codePoint < 0x10000) {
      fits = sink.Put(static_cast<char16_t>(codePoint));
    } else {
      char16_t units[2];
      fits = sink.Put(units, static_cast<int>(EncodeUtf16(codePoint, units)));
    }
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return sink.Written();
}

int AnsiToWide(const CodePageTables& tables, DWORD flags, const unsigned char* text, int length, LPWSTR wide,
               int wideChars) {
  if (!tables.doubleByte) {
    // One unit per byte: the size is known at once and the loop is a plain table copy.
    if (wide == nullptr) return length;
    if (wideChars < length) {
      for (int i = 0; i < wideChars; ++i) wide[i] = tables.toWide[text[i]];
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (int i = 0; i < length; ++i) wide[i] = tables.toWide[text[i]];
    return length;
  }
  Sink<char16_t> sink(wide, wideChars);
  for (int i = 0; i < length;) {
    unsigned char byte = text[i];
    char16_t unit;
    if (!tables.leadByte[byte]) {
      unit = tables.toWide[byte];
      i += 1;
    } else {
      unsigned char trail = i + 1 < length ? text[i + 1] : 0;
      unit = i + 1 < length ? tables.toWide[byte << 8 | trail] : kUnmapped;
      if (unit == kUnmapped) {
        if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        unit = DefaultWideFor(tables);
        // A byte that cannot be a second byte (a NUL, an ASCII letter) starts the next
        // character instead of being swallowed.
        i += (i + 1 < length && trail >= 0x40 && trail <= 0xFC && trail != 0x7F) ? 2 : 1;
      } else {
        i += 2;
      }
    }
    if (!sink.Put(unit)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return sink.Written();
}

int WideToUtf8(DWORD flags, const char16_t* wide, int length, LPSTR text, int textBytes) {
  Sink<char> sink(text, textBytes);
  for (int i = 0; i < length;) {
    char32_t codePoint;
    i += static_cast<int>(DecodeUtf16(wide + i, static_cast<size_t>(length - i), codePoint));
    if (IsSurrogate(codePoint)) {
      if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      codePoint = kReplacementCharacter;
    }
    char bytes[4];
    if (!sink.Put(bytes, static_cast<int>(EncodeUtf8(codePoint, bytes)))) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return sink.Written();
}

int WideToAnsi(const CodePageTables& tables, const char16_t* wide, int length, LPSTR text, int textBytes,
               LPCCH defaultChar, LPBOOL usedDefaultChar) {
  // The caller's default character is one character of the code page: a lead byte and its
  // second byte, or one byte.
  char fallback[2] = {'?', 0};
  int fallbackBytes = 1;
  if (defaultChar != nullptr && defaultChar[0] != '\0') {
    fallback[0] = defaultChar[0];
    if (tables.leadByte[static_cast<unsigned char>(defaultChar[0])] && defaultChar[1] != '\0') {
      fallback[1] = defaultChar[1];
      fallbackBytes = 2;
    }
  }
  bool usedDefault = false;
  Sink<char> sink(text, textBytes);
  for (int i = 0; i < length; ++i) {
    const char16_t unit = wide[i];
    const uint16_t code = unit == 0 ? 0 : tables.fromWide[unit];
    bool fits;
    if (unit != 0 && code == 0) {
      // A surrogate pair is one character: it has no byte form in these pages and takes one
      // default character.
      if (IsLeadSurrogate(unit) && i + 1 < length && IsTrailSurrogate(wide[i + 1])) ++i;
      usedDefault = true;
      fits = sink.Put(fallback, fallbackBytes);
    } else if (code > 0xFF) {
      char pair[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      fits = sink.Put(pair, 2);
    } else {
      fits = sink.Put(static_cast<char>(code));
    }
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  return sink.Written();
}

}  // namespace
}  // namespace velmor::host::text

using namespace velmor::host::text;

extern "C" {

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textBytes, LPWSTR wide, int wideChars) {
  if (text == nullptr || textBytes == 0 || textBytes < -1 || wideChars < 0 || (wide == nullptr && wideChars != 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (wideChars == 0) wide = nullptr;  // size query
  int length = textBytes == -1 ? static_cast<int>(std::strlen(text)) + 1 : textBytes;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);

  codePage = ResolveCodePage(codePage);
  if (codePage == CP_UTF8) {
    if (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    return Utf8ToWide(flags, bytes, length, wide, wideChars);
  }
  if (flags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS))
    return Fail(ERROR_INVALID_FLAGS);
  const CodePageTables* tables = TablesFor(codePage);
  if (tables == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return AnsiToWide(*tables, flags, bytes, length, wide, wideChars);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideChars, LPSTR text, int textBytes,
                               LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (wide == nullptr || wideChars == 0 || wideChars < -1 || textBytes < 0 || (text == nullptr && textBytes != 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (textBytes == 0) text = nullptr;  // size query
  int length = wideChars;
  if (length == -1) {
    length = 0;
    while (wide[length] != 0) ++length;
    ++length;
  }

  codePage = ResolveCodePage(codePage);
  if (codePage == CP_UTF8) {
    // UTF-8 has no default character; asking for one is an error on Windows.
    if (defaultChar != nullptr || usedDefaultChar != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    return WideToUtf8(flags, wide, length, text, textBytes);
  }
  if (flags &
      ~static_cast<DWORD>(WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS))
    return Fail(ERROR_INVALID_FLAGS);
  const CodePageTables* tables = TablesFor(codePage);
  if (tables == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return WideToAnsi(*tables, wide, length, text, textBytes, defaultChar, usedDefaultChar);
}

}  // extern "C"
