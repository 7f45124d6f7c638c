// The UTF-8/UTF-16 codec the whole host shares: what is well-formed, where a broken sequence
// ends, and what the strict and the lossy conversions make of text they cannot carry.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/text/text_unicode.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

namespace text = velmor::host::text;

std::u16string Replaced(const std::string& utf8) {
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::u16string wide(static_cast<size_t>(size), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

TEST(Codec, Utf8IsDecodedOnlyWhenWellFormed) {
  struct Case {
    const char* what;
    std::string utf8;
    bool wellFormed;
    // What the strict conversion gives, or, for ill-formed text, what the replacing one gives:
    // one U+FFFD for each broken sequence, which ends at its longest well-formed start.
    std::u16string wide;
  } cases[] = {
      {"every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, u"a\u00E9\u20AC\U0001F600"},
      {"the last code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
      {"the last unit of the plane", "\xEF\xBF\xBF", true, u"\uFFFF"},
      {"overlong two bytes", "\xC0\x80z", false, u"\uFFFD\uFFFDz"},
      {"overlong three bytes", "\xE0\x80\x80", false, u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short at the end", "z\xF0\x9F\x98", false, u"z\uFFFD"},
      {"cut short by a letter", "\xE2\x82z", false, u"\uFFFDz"},
      {"lone continuation byte", "\x80", false, u"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string strict;
    EXPECT_EQ(text::Utf8ToUtf16(c.utf8, strict), c.wellFormed);
    if (c.wellFormed) {
      EXPECT_EQ(strict, c.wide);
    }
    EXPECT_EQ(Replaced(c.utf8), c.wide);

    // Stepping stops at the first broken sequence and leaves the position on it.
    size_t i = 0;
    char32_t codePoint;
    while (i < c.utf8.size() && text::NextUtf8(c.utf8, i, codePoint)) {
    }
    EXPECT_EQ(i == c.utf8.size(), c.wellFormed) << i;
  }
}

TEST(Codec, Utf16ToUtf8RefusesOrReplacesAnUnpairedSurrogate) {
  struct Case {
    const char* what;
    std::u16string wide;
    bool carried;
    std::string lossy;
  } cases[] = {
      {"a pair", u"\U0001F600", true, "\xF0\x9F\x98\x80"},
      {"a lead surrogate alone", std::u16string(u"a\xD83Dz"), false, "a\xEF\xBF\xBDz"},
      {"a trail surrogate alone", std::u16string(u"\xDE00"), false, "\xEF\xBF\xBD"},
      {"a lead surrogate at the end", std::u16string(u"\xD83D"), false, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string strict;
    EXPECT_EQ(text::Utf16ToUtf8(c.wide, strict), c.carried);
    if (c.carried) {
      EXPECT_EQ(strict, c.lossy);
    }
    EXPECT_EQ(text::Utf16ToUtf8Lossy(c.wide), c.lossy);
  }

  // regedit's UTF-16LE files: whole units only.
  std::string utf8;
  EXPECT_TRUE(text::Utf16LeToUtf8(std::string("A\0\xE9\0", 4), utf8));
  EXPECT_EQ(utf8, "A\xC3\xA9");
  EXPECT_FALSE(text::Utf16LeToUtf8(std::string("A\0\xE9", 3), utf8));
}

}  // namespace
}  // namespace velmor::test
