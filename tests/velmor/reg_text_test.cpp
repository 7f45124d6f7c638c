// The registry's text form: how values print, what the reader accepts and refuses, and that
// what is printed reads back to the same values.
#include "tools/registry/reg_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/host/testing.h"
#include "platform/host/text/text_unicode.h"
#include "tests/support/text.h"

namespace velmor::test {
namespace {

using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;
using velmor::tools::ParseRegText;
using velmor::tools::PrintRegKey;
using velmor::tools::RegKeyChange;
using velmor::tools::RegTextError;

// Header that ParseRegText needs before any key. PrintRegKey gives only key sections, so the
// round-trip tests put this in front of its output.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

TEST(RegText, PrintsValuesAsRegeditDoes) {
  StoredKey key;
  // Lengths passed to std::u16string keep the trailing NUL as part of the data. The first value is
  // 11 characters plus its terminator, making 12 units. Utf16LeBytes(u"ab") without a length has
  // no terminator.
  key.values = {
      {u"", REG_SZ, Utf16LeBytes(std::u16string(u"C:\\Path \"q\"", 12))},
      {u"Caf\u00e9", REG_SZ, Utf16LeBytes(std::u16string(u"\u20ac", 2))},
      {u"dw", REG_DWORD, {0x0A, 0, 0, 0x80}},
      {u"bin", REG_BINARY, {0x00, 0xAB}},
      {u"noterm", REG_SZ, Utf16LeBytes(u"ab")},
      {u"lines", REG_SZ, Utf16LeBytes(std::u16string(u"a\nb", 4))},
      {u"exp", REG_EXPAND_SZ, Utf16LeBytes(std::u16string(u"%a%", 4))},
      {u"odd dword", REG_DWORD, {1}},
      {u"big type", 0x12345678, {}},
  };
  // A subkey with no values prints as its own bracketed section below the parent's, joined by a
  // backslash, followed by a blank line.
  StoredKey child;
  child.name = u"Sub";
  key.subkeys = {child};
  // Expected forms, traced from the values above. The empty name prints as @ and backslashes and
  // quotes are escaped. A string with one terminator prints quoted as UTF-8. Data without a
  // terminator, or with a line break, falls back to hex(1), and REG_EXPAND_SZ here prints as
  // hex(2). Four DWORD bytes 0A 00 00 80 read little-endian give 8000000a. A one-byte DWORD is
  // printed as hex(4), and an unknown type prints its number in hex(...).
  EXPECT_EQ(
      "[HKEY_CURRENT_USER\\Test]\n"
      "@=\"C:\\\\Path \\\"q\\\"\"\n"
      "\"Caf\xc3\xa9\"=\"\xe2\x82\xac\"\n"
      "\"dw\"=dword:8000000a\n"
      "\"bin\"=hex:00,ab\n"
      "\"noterm\"=hex(1):61,00,62,00\n"
      "\"lines\"=hex(1):61,00,0a,00,62,00,00,00\n"
      "\"exp\"=hex(2):25,00,61,00,25,00,00,00\n"
      "\"odd dword\"=hex(4):01\n"
      "\"big type\"=hex(12345678):\n"
      "\n"
      "[HKEY_CURRENT_USER\\Test\\Sub]\n"
      "\n",
      PrintRegKey(key, "HKEY_CURRENT_USER\\Test"));
}

// 100 bytes are 300 hex characters after "hex:", so one line cannot hold them. The printed value
// must wrap and then parse back to the same 100 bytes.
TEST(RegText, LongHexWrapsAndReadsBack) {
  StoredKey key;
  std::vector<BYTE> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  key.values = {{u"a fairly long value name", REG_BINARY, data}};
  std::string text = PrintRegKey(key, "HKEY_LOCAL_MACHINE\\K");
  size_t start = 0;
  int lines = 0;
  // end - start is a line's length without its newline. The loop both checks every line's width
  // and counts the lines.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
    EXPECT_LE(end - start, 80u) << text;
  EXPECT_GT(lines, 4) << text;
  // The continuation form: a comma, a backslash, a newline, then two spaces of indent.
  EXPECT_NE(std::string::npos, text.find(",\\\n  ")) << text;

  std::vector<RegKeyChange> changes;
  RegTextError error;
  ASSERT_TRUE(ParseRegText(kHeader + text, changes, error)) << error.line << ": " << error.message;
  ASSERT_EQ(1u, changes.size());
  ASSERT_EQ(1u, changes[0].values.size());
  EXPECT_EQ(data, changes[0].values[0].data);
}

// Where regedit breaks a long hex line: after the comma that takes the line past 75
// characters (characters, not UTF-8 bytes), going on indented by two spaces.
TEST(RegText, HexWrapsWhereRegeditWrapsIt) {
  // 48 bytes, which print as 21, 25 and 2 bytes per line in the expected body.
  const std::vector<BYTE> data = {
      0x30, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
      0x3e, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00,
      0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  // Wrap points traced: the quoted name "Settings" and "=hex:" take 15 characters. Twenty bytes at
  // three characters each reach 75, and the 21st comma makes 78, so the line breaks there. The
  // next line starts with two spaces: 24 bytes reach 74, and the 25th reaches 77.
  const std::string body =
      "=hex:30,00,00,00,fe,ff,ff,ff,02,00,00,00,03,00,00,00,3e,00,00,00,28,\\\n"
      "  00,00,00,00,00,00,00,10,04,00,00,80,07,00,00,38,04,00,00,60,00,00,00,01,00,\\\n"
      "  00,00\n";
  const struct {
    std::u16string name;
    std::string printed;
  } cases[] = {{u"Settings", "\"Settings\""}, {u"Settin\u00e7s", "\"Settin\xc3\xa7s\""}};
  for (const auto& c : cases) {
    StoredKey key;
    key.values = {{c.name, REG_BINARY, data}};
    EXPECT_EQ("[HKEY_CURRENT_USER\\K]\n" + c.printed + body + "\n", PrintRegKey(key, "HKEY_CURRENT_USER\\K"));
  }
}

// Every value prints to text that reads back as the same type and bytes.
TEST(RegText, PrintedValuesReadBackUnchanged) {
  // Every value here must read back with the same type and bytes. Cases: a terminator-only default
  // value, a string with a backslash, a quote, ';' and brackets, a name made only of '=', quote
  // and backslash, an empty REG_SZ with no bytes, and REG_MULTI_SZ. Also a string without a
  // terminator, an empty REG_NONE, and type 0xFFFFFFFF.
  StoredKey key;
  key.name = u"K";
  key.values = {
      {u"", REG_SZ, Utf16LeBytes(std::u16string(u"", 1))},
      {u"s", REG_SZ, Utf16LeBytes(std::u16string(u"\\\"\u00ff\u0081;[x]", 9))},
      {u"=\"\\", REG_SZ, Utf16LeBytes(std::u16string(u"x", 2))},
      {u"empty sz", REG_SZ, {}},
      {u"d", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {u"q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"m", REG_MULTI_SZ, Utf16LeBytes(std::u16string(u"a\0b\0\0", 5))},
      {u"e", REG_EXPAND_SZ, Utf16LeBytes(std::u16string(u"%x%\u20ac\u00ff", 6))},
      {u"no terminator", REG_SZ, Utf16LeBytes(u"\u0178")},
      {u"n", REG_NONE, {}},
      {u"t", 0xFFFFFFFF, {0xEE}},
  };
  std::vector<RegKeyChange> changes;
  RegTextError error;
  // The path is printed as given. The reader must accept the HKCR abbreviation and keep only "K"
  // in names, since the root goes into root.key.
  ASSERT_TRUE(ParseRegText(kHeader + PrintRegKey(key, "HKCR\\K"), changes, error))
      << error.line << ": " << error.message;
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ(HKEY_CLASSES_ROOT, changes[0].root.key);
  EXPECT_EQ(std::vector<std::u16string>{u"K"}, changes[0].names);
  ASSERT_EQ(key.values.size(), changes[0].values.size());
  // Values are compared index by index, so the reader must keep the printed order.
  for (size_t i = 0; i < key.values.size(); ++i) {
    EXPECT_EQ(key.values[i].name, changes[0].values[i].name);
    EXPECT_EQ(key.values[i].type, changes[0].values[i].type) << Utf8(key.values[i].name);
    EXPECT_EQ(key.values[i].data, changes[0].values[i].data) << Utf8(key.values[i].name);
  }
}

TEST(RegText, ReadsKeysDeletionsAndTheFormsRegeditWrites) {
  // The text has a UTF-8 byte-order mark, CR LF endings, a comment line and a lowercase "hkcu"
  // root. It also has a value deletion written "=-", spaces around a name and '=', a hex value
  // continued onto a second line, and a key deletion in "[-...]".
  std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[hkcu\\Software\\\xc3\x89t\xc3\xa9]\r\n"
      "@=\"d\"\r\n"
      "\"gone\"=-\r\n"
      "  \"spaced\" = dword:1\r\n"
      "\"h\"=hex(7):61,00,00,\\\r\n"
      "  00,00,00\r\n"
      "[-HKEY_USERS\\Old\\Key]\r\n";
  std::vector<RegKeyChange> changes;
  RegTextError error;
  ASSERT_TRUE(ParseRegText(text, changes, error)) << error.line << ": " << error.message;
  ASSERT_EQ(2u, changes.size());
  EXPECT_EQ(HKEY_CURRENT_USER, changes[0].root.key);
  EXPECT_EQ((std::vector<std::u16string>{u"Software", u"\u00c9t\u00e9"}), changes[0].names);
  EXPECT_FALSE(changes[0].remove);
  // The deleted value "gone" stays in place among the other values, marked by remove, so four
  // values come back.
  ASSERT_EQ(4u, changes[0].values.size());
  EXPECT_EQ(Utf16LeBytes(std::u16string(u"d", 2)), changes[0].values[0].data);
  EXPECT_TRUE(changes[0].values[1].remove);
  EXPECT_EQ(u"gone", changes[0].values[1].name);
  EXPECT_EQ((std::vector<BYTE>{1, 0, 0, 0}), changes[0].values[2].data);
  EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), changes[0].values[3].type);
  EXPECT_EQ((std::vector<BYTE>{0x61, 0, 0, 0, 0, 0}), changes[0].values[3].data);
  EXPECT_EQ(8, changes[0].values[3].line);
  EXPECT_TRUE(changes[1].remove);
  EXPECT_EQ(HKEY_USERS, changes[1].root.key);
  EXPECT_EQ(10, changes[1].line);

  // regedit's own files are UTF-16 with a byte-order mark.
  std::string wide = "\xFF\xFE";
  // After the FF FE mark, each ASCII character becomes one UTF-16LE unit by adding a zero high
  // byte. The next assertion expects one change in a vector that held two, so a second parse
  // leaves only its own changes.
  for (char c : std::string("Windows Registry Editor Version 5.00\r\n[HKLM\\A]\r\n")) wide += {c, '\0'};
  ASSERT_TRUE(ParseRegText(wide, changes, error)) << error.message;
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ(HKEY_LOCAL_MACHINE, changes[0].root.key);
}

// Text read a few bytes at a time gives the keys that the whole text gives, whatever falls
// on a piece's edge: a CR LF, a UTF-8 sequence, a UTF-16 unit, a hex continuation. A sink
// that refuses a key stops the reading there.
TEST(RegText, ReadsTextInPiecesAsAWhole) {
  // The text mixes CR LF and bare LF endings, puts multi-byte UTF-8 in a key name, a value name
  // and string data, and continues a hex value. Small pieces cut through each of these.
  const std::string utf8 = kHeader +
                           "[HKCU\\Caf\xc3\xa9]\r\n\"\xe2\x82\xac\"=\"\xe6\x97\xa5\"\r\n"
                           "\"h\"=hex:01,02,\\\r\n  03\r\n[HKLM\\B]\n@=dword:7\n";
  std::string utf16 = "\xFF\xFE";
  std::u16string wide;
  ASSERT_TRUE(velmor::host::text::Utf8ToUtf16(utf8, wide));
  // Each UTF-16 unit is written low byte first, after the byte-order mark.
  for (char16_t unit : wide) utf16 += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  for (const std::string& text : {utf8, utf16}) {
    std::vector<RegKeyChange> whole;
    RegTextError error;
    ASSERT_TRUE(ParseRegText(text, whole, error)) << error.line << ": " << error.message;
    ASSERT_EQ(2u, whole.size());
    // A piece of 1 byte splits everything. A piece of 3, being odd, puts UTF-16 units and CR LF
    // pairs across edges at both byte offsets.
    for (size_t piece : {1, 3}) {
      std::string_view rest = text;
      // Hands over at most `piece` bytes, bounded also by the reader's room and by what is left.
      // It returns 0 once rest is used up.
      velmor::tools::RegTextInput read = [&](char* into, size_t room) -> long {
        size_t count = std::min({piece, room, rest.size()});
        std::copy_n(rest.data(), count, into);
        rest.remove_prefix(count);
        return static_cast<long>(count);
      };
      std::vector<RegKeyChange> pieces;
      // Keeps a copy of every change and returns true so reading goes on.
      velmor::tools::RegTextSink keep = [&](RegKeyChange& change, RegTextError&) {
        pieces.push_back(change);
        return true;
      };
      ASSERT_TRUE(velmor::tools::ReadRegText(read, keep, error)) << piece << ": " << error.message;
      ASSERT_EQ(whole.size(), pieces.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].names, pieces[i].names);
        ASSERT_EQ(whole[i].values.size(), pieces[i].values.size());
        for (size_t v = 0; v < whole[i].values.size(); ++v) {
          EXPECT_EQ(whole[i].values[v].name, pieces[i].values[v].name);
          EXPECT_EQ(whole[i].values[v].data, pieces[i].values[v].data);
          // Line numbers must also match, so line counting cannot depend on where a piece ends.
          EXPECT_EQ(whole[i].values[v].line, pieces[i].values[v].line);
        }
      }
    }
  }

  int taken = 0;
  std::string_view rest = utf8;
  velmor::tools::RegTextInput read = [&](char* into, size_t room) -> long {
    size_t count = std::min(room, rest.size());
    std::copy_n(rest.data(), count, into);
    rest.remove_prefix(count);
    return static_cast<long>(count);
  };
  velmor::tools::RegTextSink refuse = [&](RegKeyChange& change, RegTextError& error) {
    ++taken;
    error = {change.line, "refused"};
    return false;
  };
  RegTextError error;
  EXPECT_FALSE(velmor::tools::ReadRegText(read, refuse, error));
  EXPECT_EQ(1, taken);
  EXPECT_EQ(3, error.line);
  EXPECT_EQ("refused", error.message);
}

TEST(RegText, RefusesWhatItDoesNotUnderstandAndNamesTheLine) {
  struct Case {
    const char* body;
    int line;
  } cases[] = {
      {"[HKCR\\A]\n\"v\"=\"unterminated\n", 4},
      {"\"v\"=\"before any key\"\n", 3},
      {"[HKCR\\A]\n\"v\"=dword:123456789\n", 4},
      {"[HKCR\\A]\n\"v\"=dword:xyz\n", 4},
      {"[HKCR\\A]\n\"v\"=hex:0g\n", 4},
      {"[HKCR\\A]\n\"v\"=hex:001\n", 4},
      {"[HKCR\\A]\n\"v\"=hex:00,\n", 4},
      {"[HKCR\\A]\n\"v\"=hex(zz):00\n", 4},
      {"[HKCR\\A]\n\"v\"=hex:00,\\\n", 4},
      {"[HKCR\\A]\n\"v\"=str\n", 4},
      {"[HKCR\\A]\n\"v\"\"x\"\n", 4},
      {"[HKCR\\A]\n\"v\\n\"=\"x\"\n", 4},
      {"[HKCR\\A]\n\"\"=\"x\"\n", 4},
      {"[HKCR\\A]\n\"v\"=\"x\" trailing\n", 4},
      {"[HKCR\\A]\n\"v\"=\"\xff\"\n", 4},
      {"[HKCR\\A]\n\"\xc3\"=\"x\"\n", 4},
      {"[HKCR\\A\xed\xa0\x80]\n", 3},
      {"[HKXX\\A]\n", 3},
      {"[HKCR\\\\A]\n", 3},
      {"[HKCR\\A\n", 3},
      {"[-HKCR]\n", 3},
      {"[-HKCR\\A]\n\"v\"=\"x\"\n", 4},
      {"[HKPD\\A]\n", 3},
      {"\n\nplain words\n", 5},
  };
  for (const Case& c : cases) {
    std::vector<RegKeyChange> changes;
    RegTextError error;
    EXPECT_FALSE(ParseRegText(kHeader + c.body, changes, error)) << c.body;
    EXPECT_EQ(c.line, error.line) << c.body << " -> " << error.message;
    EXPECT_FALSE(error.message.empty());
    // A valid key read before the faulty line must not be left in changes either.
    EXPECT_TRUE(changes.empty());
  }
  std::vector<RegKeyChange> changes;
  RegTextError error;
  EXPECT_FALSE(ParseRegText("", changes, error));
  EXPECT_FALSE(ParseRegText("REGEDIT5\n[HKCR\\A]\n", changes, error));
  EXPECT_EQ(1, error.line);
}

// REGEDIT4 files are 8-bit text in the active code page, hex(2) and hex(7) data included;
// version 5 files are Unicode whatever the code page.
TEST(RegText, Regedit4ReadsInTheCodePage) {
  const struct {
    UINT codePage;
    std::string name;   // in the code page
    std::string bytes;  // hex of the same text in the code page
    std::u16string wide;
  } cases[] = {
      {1252, "Caf\xe9", "43,61,66,e9,00", std::u16string(u"Caf\u00e9", 5)},
      // 0x95 0x5C is one character whose second byte is a backslash.
      {932, "\x95\x5c\x93\xfa", "95,5c,93,fa,00", std::u16string(u"\u8868\u65e5", 3)},
      {CP_UTF8, "\xe8\xa1\xa8\xe6\x97\xa5", "e8,a1,a8,e6,97,a5,00", std::u16string(u"\u8868\u65e5", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    velmor::host::test_hooks::SetAnsiCodePage(c.codePage);
    // The same 8-bit name is the key, the value name and the string data. Its bytes with a
    // terminator are given as hex(2), and with one more zero as hex(7). All must decode to the
    // same UTF-16 text.
    std::string text = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\" + c.name + "]\r\n\"" + c.name + "\"=\"" + c.name +
                       "\"\r\n\"x\"=hex(2):" + c.bytes + "\r\n\"m\"=hex(7):" + c.bytes + ",00\r\n";
    std::vector<RegKeyChange> changes;
    RegTextError error;
    ASSERT_TRUE(ParseRegText(text, changes, error)) << error.line << ": " << error.message;
    ASSERT_EQ(1u, changes.size());
    // c.wide counts its terminator, so dropping the last unit gives the bare name. Under 932 the
    // name must stay one path component, although one of its bytes is a backslash.
    std::u16string name = c.wide.substr(0, c.wide.size() - 1);
    EXPECT_EQ(std::vector<std::u16string>{name}, changes[0].names);
    ASSERT_EQ(3u, changes[0].values.size());
    EXPECT_EQ(name, changes[0].values[0].name);
    EXPECT_EQ(Utf16LeBytes(c.wide), changes[0].values[0].data);
    EXPECT_EQ(Utf16LeBytes(c.wide), changes[0].values[1].data);
    // The extra ",00" in the hex(7) data ends the list with a second terminator.
    EXPECT_EQ(Utf16LeBytes(c.wide + u'\0'), changes[0].values[2].data);
  }
  // Later tests read text under CP_UTF8 again.
  velmor::host::test_hooks::SetAnsiCodePage(CP_UTF8);
}

// Bytes that are not UTF-8 in a version 5 file, or in a REGEDIT4 file under UTF-8, are named
// as such with their line; a key path deeper than the registry allows is refused whole.
TEST(RegText, RefusesInvalidUtf8AndOverDeepPaths) {
  std::string deep = "[HKCU";
  for (int level = 0; level < 30000; ++level) deep += "\\k";
  const struct {
    std::string text;
    int line;
    const char* message;
  } cases[] = {
      {kHeader + "[HKCU\\A]\n; caf\xe9\n", 4, "invalid UTF-8"},
      {kHeader + "[HKCU\\A]\n\"v\"=\"\xc3\"\n", 4, "invalid UTF-8"},
      {"REGEDIT4\n\n[HKCU\\Caf\xe9]\n", 3, "invalid UTF-8"},
      {kHeader + deep + "]\n", 3, "deeper than the registry's 512 levels"},
  };
  for (const auto& c : cases) {
    std::vector<RegKeyChange> changes;
    RegTextError error;
    EXPECT_FALSE(ParseRegText(c.text, changes, error));
    EXPECT_EQ(c.line, error.line) << error.message;
    // Messages are matched by substring, so they may carry more detail.
    EXPECT_NE(std::string::npos, error.message.find(c.message)) << error.message;
  }
}

}  // namespace
}  // namespace velmor::test
