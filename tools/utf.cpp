/*
 * Passes UTF-8 and UTF-16LE conversions to the host text library, checking only the byte count
 * itself.
 */
#include "tools/utf.h"

#include "platform/host/text_unicode.h"

namespace velmor::tools {

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) { return host::text::Utf8ToUtf16(utf8, out); }

bool Utf16LeToUtf8(std::string_view bytes, std::string& utf8) {
  // Two bytes make one UTF-16 unit, so an odd count fails before decoding.
  if (bytes.size() % 2 != 0) return false;
  return host::text::Utf16ToUtf8(
      host::text::Utf16FromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), utf8);
}

}  // namespace velmor::tools
