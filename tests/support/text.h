// Test text between the forms tests write and the forms the platform takes and gives: UTF-8
// literals and paths as UTF-16, wide results as UTF-8 for comparing and printing, and string
// data as the registry keeps it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/text/text_unicode.h"
#include "platform/platform.h"

namespace velmor::test {

// UTF-8 test text as UTF-16; test text that is not UTF-8 is a mistake in the test.
inline std::u16string Wide(std::string_view utf8) {
  std::u16string wide;
  if (!host::text::Utf8ToUtf16(utf8, wide)) ADD_FAILURE() << "test text is not UTF-8";
  return wide;
}

// UTF-16 as UTF-8, an unpaired surrogate shown as U+FFFD.
inline std::string Utf8(std::u16string_view wide) { return host::text::Utf16ToUtf8Lossy(wide); }
// The same for a BSTR or a wide C string; a null one is empty.
inline std::string Narrow(const OLECHAR* wide) { return wide ? Utf8(wide) : std::string(); }

// String data as the registry keeps it: the UTF-16 units as little-endian bytes.
inline std::vector<BYTE> Utf16LeBytes(std::u16string_view wide) {
  std::basic_string<unsigned char> bytes;
  host::text::AppendUtf16Bytes(wide, bytes);
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// Bytes as lower-case hex, two digits a byte, as the outside hive readers' listings print data.
inline std::string Hex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}
// A name as the hex of its UTF-16LE bytes, as those listings print names.
inline std::string HexName(std::u16string_view name) {
  std::string out;
  for (char16_t unit : name) {
    const unsigned char le[2] = {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)};
    out += Hex(le, 2);
  }
  return out;
}

}  // namespace velmor::test
