// Registry names as the commands print them: as they are when the active code page carries
// them, escaped when a name holds what it cannot (a zero, a character outside it, half a
// surrogate pair).
#include <gtest/gtest.h>

#include "platform/host/testing.h"
#include "tools/registry/name_text.h"

namespace {

TEST(ShownName, EscapesOnlyWhatTheCodePageCannotCarry) {
  const struct {
    UINT codePage;
    std::u16string name;
    const char* shown;
  } cases[] = {
      {CP_UTF8, u"InprocServer32", "InprocServer32"},
      {CP_UTF8, u"weird\u2122 a\\b", "weird\u2122 a\\b"},
      {CP_UTF8, std::u16string(u"zero\0key", 8), "zero\\0key"},
      {CP_UTF8, std::u16string(u"a\\b\0", 4), "a\\\\b\\0"},
      {CP_UTF8, u"half\xD800", "half\\uD800"},
      {CP_UTF8, u"\U0001F600", "\U0001F600"},
      {1252, u"weird\u2122 \u00E9", "weird\u2122 \u00E9"},
      {1252, u"\u65E5\u672C x\\y", "\\u65E5\\u672C x\\\\y"},
      {1252, u"\U0001F600", "\\uD83D\\uDE00"},
      {932, u"\u65E5\u672C", "\u65E5\u672C"},
  };
  for (const auto& c : cases) {
    velmor::host::test_hooks::SetAnsiCodePage(c.codePage);
    EXPECT_EQ(c.shown, velmor::tools::ShownName(c.name)) << c.codePage << " " << c.shown;
  }
  velmor::host::test_hooks::SetAnsiCodePage(CP_UTF8);
}

}  // namespace
