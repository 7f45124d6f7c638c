// Conversions between the ANSI code pages (and UTF-8) and UTF-16, with the sizes, flags and
// failure codes Windows gives: -1 for a NUL-terminated input whose NUL is converted too, an
// output size of 0 to ask for the size needed, 0 and ERROR_INSUFFICIENT_BUFFER when the
// output does not fit.
#include <cstring>

#include "platform/host/text_codepage.h"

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

// The character written for bytes that name no character: U+FFFD for UTF-8 input, and
// Windows' own choice for each ANSI page (U+30FB, the katakana middle dot, in 932).
constexpr char16_t kReplacement = 0xFFFD;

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

// Decodes one UTF-8 sequence at `bytes` (at most `left` bytes). Returns the number of bytes
// it takes, and the code point, or -1 in *codePoint for an ill-formed sequence, in which case
// the count is that of its maximal valid prefix (at least 1).
int DecodeUtf8(const unsigned char* bytes, int left, long* codePoint) {
  unsigned char first = bytes[0];
  if (first < 0x80) {
    *codePoint = first;
    return 1;
  }
  int length;
  long value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    value = first & 0x0F;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    value = first & 0x07;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    *codePoint = -1;
    return 1;
  }
  for (int i = 1; i < length; ++i) {
    unsigned char next = i < left ? bytes[i] : 0;
    bool fits = i < left && (i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF);
    if (!fits) {
      *codePoint = -1;
      return i;
    }
    value = value << 6 | (next & 0x3F);
  }
  *codePoint = value;
  return length;
}

int Utf8ToWide(DWORD flags, const unsigned char* text, int length, LPWSTR wide, int wideChars) {
  Sink<char16_t> sink(wide, wideChars);
  for (int i = 0; i < length;) {
    long codePoint;
    i += DecodeUtf8(text + i, length - i, &codePoint);
    bool fits;
    if (codePoint < 0) {
      if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      fits = sink.Put(kReplacement);
    } else if (codePoint >= 0x10000) {
      char16_t pair[2] = {static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)),
                          static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF))};
      fits = sink.Put(pair, 2);
    } else {
      fits = sink.Put(static_cast<char16_t>(codePoint));
    }
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return sink.Written();
}

int AnsiToWide(const CodePageTables& tables, DWORD flags, const unsigned char* text, int length,
               LPWSTR wide, int wideChars) {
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
    long codePoint = wide[i];
    int taken = 1;
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      taken = 2;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      codePoint = kReplacement;
    }
    char bytes[4];
    int count;
    if (codePoint < 0x80) {
      bytes[0] = static_cast<char>(codePoint);
      count = 1;
    } else if (codePoint < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | codePoint >> 6);
      bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
      count = 2;
    } else if (codePoint < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | codePoint >> 12);
      bytes[1] = static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | codePoint >> 18);
      bytes[1] = static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
      count = 4;
    }
    if (!sink.Put(bytes, count)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    i += taken;
  }
  return sink.Written();
}

int WideToAnsi(const CodePageTables& tables, const char16_t* wide, int length, LPSTR text,
               int textBytes, LPCCH defaultChar, LPBOOL usedDefaultChar) {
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
  for (int i = 0; i < length;) {
    char16_t unit = wide[i];
    uint16_t code = unit == 0 ? 0 : tables.fromWide[unit];
    bool fits;
    if (unit != 0 && code == 0) {
      // A surrogate pair is one character and takes one default character.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
          wide[i + 1] <= 0xDFFF)
        ++i;
      usedDefault = true;
      fits = sink.Put(fallback, fallbackBytes);
    } else if (code > 0xFF) {
      char pair[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      fits = sink.Put(pair, 2);
    } else {
      fits = sink.Put(static_cast<char>(code));
    }
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
    ++i;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  return sink.Written();
}

}  // namespace
}  // namespace velmor::host::text

using namespace velmor::host::text;

extern "C" {

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textBytes, LPWSTR wide,
                               int wideChars) {
  if (text == nullptr || textBytes == 0 || textBytes < -1 || wideChars < 0 ||
      (wide == nullptr && wideChars != 0))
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

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideChars, LPSTR text,
                               int textBytes, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (wide == nullptr || wideChars == 0 || wideChars < -1 || textBytes < 0 ||
      (text == nullptr && textBytes != 0))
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
  if (flags & ~static_cast<DWORD>(WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_COMPOSITECHECK |
                                   WC_NO_BEST_FIT_CHARS))
    return Fail(ERROR_INVALID_FLAGS);
  const CodePageTables* tables = TablesFor(codePage);
  if (tables == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return WideToAnsi(*tables, wide, length, text, textBytes, defaultChar, usedDefaultChar);
}

}  // extern "C"
