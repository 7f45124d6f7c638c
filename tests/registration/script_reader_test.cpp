// The lexical level of registry scripts: %name% expansion and tokens.
#include "script_test_support.h"

namespace velmor::test {
namespace {

using ScriptReaderTest = ScriptTest;

struct Expansion {
  HRESULT hr;
  std::string text;
};

Expansion Expand(const std::string& text, ReplacementMap* map) {
  RegistryScriptParser parser(map);
  LPSTR expanded = reinterpret_cast<LPSTR>(1);
  HRESULT hr = parser.ExpandScript(text.c_str(), &expanded);
  Expansion result{hr, ""};
  if (SUCCEEDED(hr)) {
    result.text = expanded;
    CoTaskMemFree(expanded);
  } else {
    EXPECT_EQ(expanded, nullptr);
  }
  return result;
}

// All tokens of a text, or the failure that stopped the reading.
struct Tokens {
  HRESULT hr;
  std::vector<std::string> tokens;
};

Tokens Tokenize(const std::string& text) {
  RegistryScriptParser parser(nullptr);
  parser.SetPosition(text.c_str());
  Tokens result{S_OK, {}};
  char token[RegistryScriptParser::kTokenBufferBytes];
  for (;;) {
    parser.SkipBlanks();
    if (*parser.Position() == 0) return result;
    result.hr = parser.TakeToken(token);
    if (FAILED(result.hr)) return result;
    result.tokens.push_back(token);
  }
}

TEST_F(ScriptReaderTest, ExpandsReferences) {
  ReplacementMap map;
  ASSERT_EQ(map.InsertPair(u"Module", u"C:\\a'b.dll"), S_OK);
  ASSERT_EQ(map.InsertPair(u"module", u"second"), S_OK);
  ASSERT_EQ(map.InsertPair(u"Name31_abcdefghijklmnopqrstuvwx", u"31"), S_OK);
  ASSERT_EQ(map.InsertPair(u"Name32_abcdefghijklmnopqrstuvwxy", u"32"), S_OK);
  ASSERT_EQ(map.InsertPair(u"has space", u"sp"), S_OK);
  ASSERT_EQ(map.InsertPair(u"Empty", u""), S_OK);
  const struct {
    const char* text;
    HRESULT hr;
    const char* expanded;
  } cases[] = {
      {"", S_OK, ""},
      {" \t\r\n", S_OK, " \t\r\n"},
      {"100%%", S_OK, "100%"},
      {"%%%%", S_OK, "%%"},
      {"%Module%|%MODULE%|'%module%'", S_OK, "C:\\a'b.dll|C:\\a'b.dll|'C:\\a'b.dll'"},
      {"[%Empty%]", S_OK, "[]"},
      {"%has space%", S_OK, "sp"},
      {"%Name31_abcdefghijklmnopqrstuvwx%", S_OK, "31"},
      {"%Name32_abcdefghijklmnopqrstuvwxy%", E_FAIL, nullptr},  // refused before the look-up
      {"%Unknown%", DISP_E_EXCEPTION, nullptr},
      {"%Module", DISP_E_EXCEPTION, nullptr},
      {"50% off", DISP_E_EXCEPTION, nullptr},
      {"%%%", DISP_E_EXCEPTION, nullptr},
  };
  for (const auto& c : cases) {
    Expansion e = Expand(c.text, &map);
    EXPECT_EQ(e.hr, c.hr) << c.text;
    if (c.expanded) {
      EXPECT_EQ(e.text, c.expanded) << c.text;
    }
  }
}

TEST_F(ScriptReaderTest, BufferThatCannotGrowFailsWithoutLeaking) {
  ReplacementMap map;
  ASSERT_EQ(map.InsertPair(u"M", std::u16string(100, u'x').c_str()), S_OK);
  long before = hooks::LiveAllocations();
  hooks::FailAllocationAt(2);  // the first growth after the initial buffer
  Expansion e = Expand("%M%", &map);
  hooks::FailAllocationAt(0);
  EXPECT_EQ(e.hr, E_OUTOFMEMORY);
  hooks::FailAllocationAt(1);
  e = Expand("x", &map);
  hooks::FailAllocationAt(0);
  EXPECT_EQ(e.hr, E_OUTOFMEMORY);
  EXPECT_EQ(hooks::LiveAllocations(), before);
  EXPECT_EQ(Expand("%M%", &map).text, std::string(100, 'x'));
}

TEST_F(ScriptReaderTest, Tokens) {
  const struct {
    const char* text;
    HRESULT hr;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a b\tc\r\nd", S_OK, {"a", "b", "c", "d"}},
      {"a\vb\fc", S_OK, {"a\vb\fc"}},  // VT and FF are no blanks
      {"HKCR{ x=y", S_OK, {"HKCR{", "x=y"}},
      {"it's", S_OK, {"it's"}},
      {"'a b' 'it''s' '' '''' ''''''", S_OK, {"a b", "it's", "", "'", "''"}},
      {"'name'=s", S_OK, {"name", "=s"}},
      {"'a''b'c", S_OK, {"a'b", "c"}},
      {"'open", DISP_E_EXCEPTION, {}},
      {"'open''", DISP_E_EXCEPTION, {}},
  };
  for (const auto& c : cases) {
    Tokens t = Tokenize(c.text);
    EXPECT_EQ(t.hr, c.hr) << c.text;
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(t.tokens, c.tokens) << c.text;
    }
  }

  // A token was expected but the text ends.
  RegistryScriptParser parser(nullptr);
  char token[RegistryScriptParser::kTokenBufferBytes];
  parser.SetPosition(" \r\n\t");
  EXPECT_EQ(parser.TakeToken(token), DISP_E_EXCEPTION);
}

TEST_F(ScriptReaderTest, TokensThatDoNotFitTheBufferAreRefused) {
  const struct {
    std::string text;
    HRESULT hr;
    size_t length;
  } cases[] = {
      {"'" + std::string(4094, 'q') + "'", S_OK, 4094},
      {"'" + std::string(4095, 'q') + "'", DISP_E_EXCEPTION, 0},
      {"'" + std::string(4093, 'q') + "'''", S_OK, 4094},  // a doubled apostrophe counts once
      {std::string(4095, 'u'), S_OK, 4095},
      {std::string(4096, 'u'), DISP_E_EXCEPTION, 0},
  };
  for (const auto& c : cases) {
    // Guard bytes after the buffer show that nothing is written past it.
    std::vector<char> buffer(RegistryScriptParser::kTokenBufferBytes + 16, '#');
    RegistryScriptParser parser(nullptr);
    parser.SetPosition(c.text.c_str());
    EXPECT_EQ(parser.TakeToken(buffer.data()), c.hr) << c.text.size();
    if (c.hr == S_OK) {
      EXPECT_EQ(std::strlen(buffer.data()), c.length);
    }
    EXPECT_EQ(std::string(buffer.end() - 16, buffer.end()), std::string(16, '#'));
  }
}

// In code page 932 0x95 is a lead byte: the byte after it belongs to the character even
// when it is a backslash, an apostrophe or a percent sign.
TEST_F(ScriptReaderTest, DoubleByteCharactersStayWhole) {
  hooks::SetAnsiCodePage(932);
  ReplacementMap map;
  ASSERT_EQ(map.InsertPair(u"V", u"\u8868\u8868"), S_OK);  // 0x95 0x5C each
  EXPECT_EQ(Expand("'%V%'", &map).text, "'\x95\x5c\x95\x5c'");
  EXPECT_EQ(Expand("a\x95%b", &map).text, "a\x95%b");
  EXPECT_EQ(Expand("%\x95%%", &map).hr, DISP_E_EXCEPTION);  // the name is "\x95%"

  const struct {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"'\x95\x27' x", {"\x95\x27", "x"}},
      {"'a\x95'' x", {"a\x95'", "x"}},  // the lead byte takes the apostrophe after it
      {"\x95 x", {"\x95 x"}},
      {"\x95\x5c\x95\x25", {"\x95\x5c\x95\x25"}},
      {"'\x95", {}},
  };
  for (const auto& c : cases) {
    Tokens t = Tokenize(c.text);
    if (c.tokens.empty()) {
      EXPECT_EQ(t.hr, DISP_E_EXCEPTION);
    } else {
      EXPECT_EQ(t.hr, S_OK);
      EXPECT_EQ(t.tokens, c.tokens);
    }
  }

  // A last double-byte character may take the content to 4095 bytes.
  std::string text = "'" + std::string(4093, 'q') + "\x95\x5c'";
  RegistryScriptParser parser(nullptr);
  parser.SetPosition(text.c_str());
  char token[RegistryScriptParser::kTokenBufferBytes];
  EXPECT_EQ(parser.TakeToken(token), S_OK);
  EXPECT_EQ(std::strlen(token), 4095u);
}

}  // namespace
}  // namespace velmor::test
