// Character stepping, the lead-byte test and the lstr* family.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

using velmor::host::test_hooks::SetAnsiCodePage;

class Strings : public ::testing::Test {
 protected:
  void TearDown() override { SetAnsiCodePage(CP_UTF8); }
};

// The offsets CharNextA visits from the start until it stays put.
std::string Steps(const char* text) {
  std::string steps;
  for (const char* p = text;;) {
    const char* next = CharNextA(p);
    steps += std::to_string(next - text) + " ";
    if (next == p) return steps;
    p = next;
  }
}

TEST_F(Strings, LeadBytesAndStepping) {
  EXPECT_FALSE(IsDBCSLeadByte(0x82));
  EXPECT_EQ(Steps("a\x82\xA0"), "1 2 3 3 ");
  SetAnsiCodePage(932);
  for (int byte : {0x81, 0x9F, 0xE0, 0xFC}) EXPECT_TRUE(IsDBCSLeadByte(static_cast<BYTE>(byte))) << byte;
  for (int byte : {0x00, 0x41, 0x80, 0xA0, 0xDF, 0xFD}) EXPECT_FALSE(IsDBCSLeadByte(static_cast<BYTE>(byte))) << byte;
  EXPECT_EQ(Steps("a\x82\xA0z"), "1 3 4 4 ");
  // A lead byte before the NUL steps onto the NUL, never past it.
  EXPECT_EQ(Steps("a\x82"), "1 2 2 ");
  EXPECT_EQ(Steps(""), "0 ");
}

TEST_F(Strings, CompareIgnoringCase) {
  struct Case {
    UINT codePage;
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {1252, "CLSID", "clsid", 0},
      {1252, "InprocServer32", "INPROCSERVER32", 0},
      {1252, "abc", "abd", -1},
      {1252, "abc", "ab", 1},
      {1252, "", "", 0},
      {1252, "\xC9t\xE9", "\xE9T\xC9", 0},  // Été / éTÉ
      {1252, "\x8A", "\x9A", 0},            // Š / š
      {1252, "\x9F", "\xFF", 0},            // Ÿ / ÿ
      {1252, "\xF7", "\xD7", 1},            // ÷ and × are no letters
      {1252, "\xB5", "\xB5", 0},            // µ, whose upper case 1252 cannot spell
      // Each page folds the letters it spells: Ç / ç in the OEM page.
      {437, "\x80", "\x87", 0},
      // Sorted as upper case: '_' (0x5F) after 'B'.
      {1252, "A_", "AB", 1},
      {932, "Key", "KEY", 0},
      // The second byte 0x41 ('A') of one character must not match 0x61 ('a').
      {932, "\x82\x41", "\x82\x61", -1},
      {932, "\x82\xA0x", "\x82\xA0X", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    SetAnsiCodePage(c.codePage);
    int result = lstrcmpiA(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST_F(Strings, LengthCopyAndAppend) {
  EXPECT_EQ(lstrlenA("abc"), 3);
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"abcd"), 4);
  EXPECT_EQ(lstrlenW(nullptr), 0);

  char buffer[8];
  EXPECT_EQ(lstrcpyA(buffer, "ab"), buffer);
  EXPECT_EQ(lstrcatA(buffer, "cde"), buffer);
  EXPECT_STREQ(buffer, "abcde");

  struct Case {
    UINT codePage;
    const char* source;
    int size;
    const char* copied;
  } cases[] = {
      {1252, "abcdef", 4, "abc"},
      {1252, "ab", 8, "ab"},
      {1252, "abc", 1, ""},
      // A double-byte character that would not fit with the NUL is left out whole.
      {932, "a\x82\xA0", 3, "a"},
      {932, "a\x82\xA0", 4, "a\x82\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetAnsiCodePage(c.codePage);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(lstrcpynA(buffer, c.source, c.size), buffer);
    EXPECT_STREQ(buffer, c.copied);
  }
  std::memset(buffer, 'x', sizeof buffer);
  lstrcpynA(buffer, "abc", 0);
  EXPECT_EQ(buffer[0], 'x');
}

}  // namespace
}  // namespace velmor::test
