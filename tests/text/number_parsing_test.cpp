// Text to unsigned 32-bit number, the conversion registry scripts use for "D" values.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace velmor::test {
namespace {

// Every case calls VarUI4FromStr with locale 0 and flags 0. Half to even decides the edges:
// "4294967295.5" would round to 4294967296, one past the largest ULONG, so it overflows, while
// "2.5" gives 2.
TEST(VarUI4FromStr, Table) {
  struct Case {
    const char16_t* text;
    HRESULT result;
    ULONG value;
  } cases[] = {
      {u"0", S_OK, 0},
      {u"42", S_OK, 42},
      {u"  +17\t", S_OK, 17},
      {u"4294967295", S_OK, 4294967295u},
      {u"0004294967295", S_OK, 4294967295u},
      {u"1,000", S_OK, 1000},
      {u"&H1F", S_OK, 31},
      {u"&hffffffff", S_OK, 4294967295u},
      {u"&O17", S_OK, 15},
      {u"1e3", S_OK, 1000},
      // Fractions round half to even.
      {u"2.5", S_OK, 2},
      {u"3.5", S_OK, 4},
      {u"2.51", S_OK, 3},
      {u"0.5", S_OK, 0},
      {u".7", S_OK, 1},
      {u"-0", S_OK, 0},
      {u"-0.4", S_OK, 0},
      {u"4294967296", DISP_E_OVERFLOW, 0},
      {u"4294967295.5", DISP_E_OVERFLOW, 0},
      {u"99999999999999999999", DISP_E_OVERFLOW, 0},
      {u"&H100000000", DISP_E_OVERFLOW, 0},
      {u"-1", DISP_E_OVERFLOW, 0},
      {u"", DISP_E_TYPEMISMATCH, 0},
      {u"   ", DISP_E_TYPEMISMATCH, 0},
      {u"abc", DISP_E_TYPEMISMATCH, 0},
      {u"12abc", DISP_E_TYPEMISMATCH, 0},
      {u"&H", DISP_E_TYPEMISMATCH, 0},
      {u"&HG", DISP_E_TYPEMISMATCH, 0},
      {u"&O8", DISP_E_TYPEMISMATCH, 0},
      {u".", DISP_E_TYPEMISMATCH, 0},
      {u"1e", DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    std::u16string text(c.text);
    // Each UTF-16 unit is narrowed to one char for the trace, which is enough because every case
    // text is ASCII.
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    // The output is prefilled so the check can tell that a failing call left it unwritten.
    ULONG value = 12345;
    EXPECT_EQ(VarUI4FromStr(c.text, 0, 0, &value), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(value, c.value);
    } else
      EXPECT_EQ(value, 12345u);  // untouched on failure
  }
  ULONG value;
  // A null string is refused as an invalid argument, not as a type mismatch.
  EXPECT_EQ(VarUI4FromStr(nullptr, 0, 0, &value), E_INVALIDARG);
}

}  // namespace
}  // namespace velmor::test
