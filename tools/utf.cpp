#include "tools/utf.h"

#include "platform/host/hive_store.h"

namespace velmor::tools {

using host::hive::AppendUtf8;
using host::hive::NextUtf8;

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    if (!NextUtf8(utf8, i, c)) return false;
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

bool Utf16LeToUtf8(std::string_view bytes, std::string& utf8) {
  if (bytes.size() % 2 != 0) return false;
  utf8.clear();
  auto unit = [&](size_t at) -> char32_t {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    AppendUtf8(utf8, c);
  }
  return true;
}

}  // namespace velmor::tools
