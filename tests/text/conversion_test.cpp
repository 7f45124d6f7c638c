// ANSI <-> UTF-16 conversions under code pages 1252 and 932, and UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

using velmor::host::test_hooks::SetAnsiCodePage;

// Each test may switch the ANSI code page through the host's test hook, and TearDown puts back
// UTF-8, the host's default. This way a test that stops midway cannot leave 932 or 1252 in place
// for the tests after it.
class Conversion : public ::testing::Test {
 protected:
  void TearDown() override { SetAnsiCodePage(CP_UTF8); }
};

// The first call measures with a null buffer and size 0. The second writes into a string of
// exactly that size, and it must report the same count.
std::u16string ToWide(UINT codePage, const std::string& bytes, DWORD flags = 0) {
  int size = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string wide(size, u'\0');
  // A size of 0 means a refusal or empty input, since zero-length input is itself refused. In that
  // case the second call is skipped and the result is an empty string.
  if (size > 0) {
    EXPECT_EQ(size, MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                        wide.data(), size));
  }
  return wide;
}

// The usedDefault pointer goes to both calls, so when there is output the flag the caller reads is
// the one set by the writing call.
std::string ToAnsi(UINT codePage, const std::u16string& wide, BOOL* usedDefault = nullptr) {
  int size = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, usedDefault);
  std::string bytes(size, '\0');
  if (size > 0) {
    EXPECT_EQ(size, WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                        bytes.data(), size, nullptr, usedDefault));
  }
  return bytes;
}

// Each case installs `ansi`, then converts with `codePage` both ways and expects an exact round
// trip. CP_ACP follows the installed page, while an explicit 1252 or CP_UTF8 does not.
TEST_F(Conversion, RoundTripsEachCodePage) {
  struct Case {
    UINT ansi;
    UINT codePage;
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {1252, CP_ACP, "Path C:\\x", u"Path C:\\x"},
      {1252, CP_ACP, "\x80\xE9\xFF", u"\u20AC\u00E9\u00FF"},
      // The bytes 1252 leaves undefined still convert, to the same code points.
      {1252, CP_ACP, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
      {932, CP_ACP, "a\x82\xA0\xB1z", u"a\u3042\uFF71z"},
      // 0x5C is a second byte here: one character, not a backslash.
      {932, CP_ACP, "\x95\x5C", u"\u8868"},
      {1252, CP_UTF8, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {1252, 1252, "\xE9", u"\u00E9"},
      // The host's default: CP_ACP and CP_OEMCP are UTF-8.
      {CP_UTF8, CP_ACP, "\xC3\x9Cn\xC3\xAF/\xE6\x97\xA5\xF0\x9F\x98\x80", u"\u00DCn\u00EF/\u65E5\U0001F600"},
      {CP_UTF8, CP_OEMCP, "\xE2\x82\xAC", u"\u20AC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    SetAnsiCodePage(c.ansi);
    // This confirms the hook took effect before either conversion runs.
    EXPECT_EQ(GetACP(), c.ansi);
    EXPECT_EQ(ToWide(c.codePage, c.bytes), c.wide);
    // The reverse direction must give back the very same bytes, so each case uses only text its
    // page can spell.
    EXPECT_EQ(ToAnsi(c.codePage, c.wide), c.bytes);
  }
}

// With a length of -1 the input is read through its NUL: "abc" counts 4, and the NUL is written
// too.
TEST_F(Conversion, TerminatedInputCountsItsNul) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  // The buffer is prefilled with 'x' so the check proves the fourth slot really received a NUL.
  char16_t wide[4] = {u'x', u'x', u'x', u'x'};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4), 4);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"abc\0", 4));

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", -1, nullptr, 0, nullptr, nullptr), 3);
  char bytes[3] = {'x', 'x', 'x'};
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", -1, bytes, 3, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("ab\0", 3));
}

// Each case must return 0 and set the listed last error.
TEST_F(Conversion, FailuresReturnZeroAndSetTheLastError) {
  char16_t wide[8];
  char bytes[8];
  struct Case {
    const char* what;
    // Captureless lambdas convert to this pointer type. That is why the shared buffers are passed
    // in rather than captured.
    int (*call)(char16_t* wide, char* bytes);
    DWORD error;
  } cases[] = {
      {"buffer one short", [](char16_t* w, char*) { return MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 3); },
       ERROR_INSUFFICIENT_BUFFER},
      {"zero-length input", [](char16_t* w, char*) { return MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8); },
       ERROR_INVALID_PARAMETER},
      {"null input", [](char16_t* w, char*) { return MultiByteToWideChar(CP_ACP, 0, nullptr, 3, w, 8); },
       ERROR_INVALID_PARAMETER},
      {"null output with a size",
       [](char16_t*, char*) { return MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [](char16_t* w, char*) { return MultiByteToWideChar(12345, 0, "a", 1, w, 8); },
       ERROR_INVALID_PARAMETER},
      {"flags utf-8 refuses", [](char16_t* w, char*) { return MultiByteToWideChar(CP_UTF8, 1, "a", 1, w, 8); },
       1004 /* ERROR_INVALID_FLAGS */},
      {"ill-formed utf-8, strict",
       [](char16_t* w, char*) { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, w, 8); },
       1113 /* ERROR_NO_UNICODE_TRANSLATION */},
      {"narrow buffer short",
       [](char16_t*, char* b) { return WideCharToMultiByte(CP_ACP, 0, u"abcd", 4, b, 3, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"utf-8 with a default char",
       [](char16_t*, char* b) { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, b, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"utf-8 as CP_ACP with a default char",
       [](char16_t*, char* b) { return WideCharToMultiByte(CP_ACP, 0, u"a", 1, b, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The error is cleared before each case so a code left by the previous case cannot pass for
    // this one.
    SetLastError(0);
    EXPECT_EQ(c.call(wide, bytes), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(Conversion, UnmappedCharactersBecomeTheDefault) {
  SetAnsiCodePage(1252);
  BOOL usedDefault = FALSE;
  // One default character for a surrogate pair, and the caller's choice when given.
  EXPECT_EQ(ToAnsi(CP_ACP, u"a\u4E00b\U0001F600", &usedDefault), "a?b?");
  // The flag is set when any character fell back, here U+4E00 and the surrogate pair.
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(ToAnsi(CP_ACP, u"ab", &usedDefault), "ab");
  // A call with nothing unmapped writes FALSE, so the flag does not stay set from the call before.
  EXPECT_FALSE(usedDefault);
  char bytes[4];
  // The caller's "#" replaces the unmapped character, one byte for one character.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u4E00", 1, bytes, 4, "#", nullptr), 1);
  EXPECT_EQ(bytes[0], '#');

  // Ill-formed UTF-8 becomes U+FFFD per broken sequence; a lone surrogate does too.
  EXPECT_EQ(ToWide(CP_UTF8, "a\xE2\x82z\xFF"), u"a\uFFFDz\uFFFD");
  EXPECT_EQ(ToAnsi(CP_UTF8, u"\xD800x"), "\xEF\xBF\xBDx");

  // 932: a lead byte at the end or before a byte that cannot follow it.
  SetAnsiCodePage(932);
  // A lead byte with nothing after it is not dropped: it becomes one character of its own.
  EXPECT_EQ(ToWide(CP_ACP, std::string("a\x82", 2)), u"a\u30FB");
  // The space after the lone lead byte is not swallowed as a second byte; it comes through as its
  // own character.
  EXPECT_EQ(ToWide(CP_ACP, "\x82 "), u"\u30FB ");
}

// Here "a" fits, but U+3042 needs two bytes and only one is left. The call fails, and bytes[1]
// stays 'x', so no half character is written.
TEST_F(Conversion, PartialDoubleByteCharacterIsNotWritten) {
  SetAnsiCodePage(932);
  char bytes[4] = {'x', 'x', 'x', 'x'};
  // "a" then U+3042 (two bytes) does not fit in two bytes.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u3042", 2, bytes, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(bytes[1], 'x');
}

}  // namespace
}  // namespace velmor::test
