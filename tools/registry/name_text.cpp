/*
 * Turns a UTF-16 registry name into printable text. The name stays plain UTF-8 when every
 * character survives the active code page; otherwise an escaped form is built one character at a
 * time.
 */
#include "tools/registry/name_text.h"

#include <cstdio>

#include "platform/host/text/text_unicode.h"
#include "platform/platform.h"

namespace velmor::tools {

namespace {

// Whether the active code page carries `units` (one character) there and back unchanged.
bool CodePageHolds(std::u16string_view units) {
  if (GetACP() == CP_UTF8) return true;  // every whole character
  char bytes[16];
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, 0, units.data(), static_cast<int>(units.size()), bytes,
                                         sizeof bytes, nullptr, &lost);
  // The character must come back as the very same units, not merely convert, so a mapping to a
  // different character counts as not held.
  if (length <= 0 || lost) return false;
  char16_t back[4];
  const int count = MultiByteToWideChar(CP_ACP, 0, bytes, length, back, 4);
  return count == static_cast<int>(units.size()) && std::u16string_view(back, count) == units;
}

}  // namespace

std::string ShownName(std::u16string_view name) {
  std::string utf8;
  // A zero unit, or text that does not convert to UTF-8, sends the whole name to the escaped form.
  bool plain = name.find(u'\0') == std::u16string_view::npos && host::text::Utf16ToUtf8(name, utf8);
  for (size_t i = 0; plain && i < name.size(); ++i) plain = name[i] < 0x80 || CodePageHolds(name.substr(i, 1));
  if (plain) return utf8;

  std::string shown;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    // A high surrogate followed by a low one is taken as one character; an unpaired surrogate is
    // handled alone.
    const bool pair =
        unit >= 0xD800 && unit < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000;
    const std::u16string_view character = name.substr(i, pair ? 2 : 1);
    std::string piece;
    if (unit == u'\0') {
      shown += "\\0";
    } else if (unit == u'\\') {
      shown += "\\\\";
    } else if (unit < 0x80 || (host::text::Utf16ToUtf8(character, piece) && CodePageHolds(character))) {
      shown += unit < 0x80 ? std::string(1, static_cast<char>(unit)) : piece;
    } else {
      for (char16_t part : character) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(part));
        shown += escape;
      }
    }
    // Skips the low surrogate already taken with its high one.
    if (pair) ++i;
  }
  return shown;
}

}  // namespace velmor::tools
