// Names and data that matter, set through the registry and carried unchanged through a hive
// file and through .reg text (UTF-8 and regedit's UTF-16).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/registry/hive_persistence.h"
#include "platform/host/testing.h"
#include "platform/host/text/text_unicode.h"
#include "tests/support/files.h"
#include "tests/support/text.h"
#include "tools/reg/reg_import.h"
#include "tools/registry/reg_text.h"

namespace velmor::test {
namespace {

using velmor::host::registry::StoredKey;
namespace hive = velmor::host::hive;
namespace tools = velmor::tools;

// One value to set and check. `what` names it in traces.
struct Row {
  const char* what;
  std::u16string key;    // under HKEY_CURRENT_USER\Table
  std::u16string value;  // u"" is the default value
  DWORD type;
  std::vector<BYTE> data;
};

std::vector<Row> Rows() {
  std::u16string longText;
  // 9000 units cycling through 500 CJK characters from U+4E00, plus the NUL, make 9001 units, or
  // 18,002 bytes.
  for (int i = 0; i < 9000; ++i) longText += static_cast<char16_t>(u'\u4e00' + i % 500);
  longText += u'\0';  // 18,002 bytes
  std::vector<BYTE> bigBinary(20000);
  // i * 31 is cut to a byte, giving 20,000 bytes of varying data, more than 16 KB.
  for (size_t i = 0; i < bigBinary.size(); ++i) bigBinary[i] = static_cast<BYTE>(i * 31);
  return {
      {"ASCII", u"Plain", u"Name", REG_SZ, Utf16LeBytes(std::u16string(u"text", 5))},
      {"Latin-1", u"\u00c9l\u00e8ve", u"Caf\u00e9", REG_SZ, Utf16LeBytes(std::u16string(u"\u00e9t\u00e9 \u00ff", 6))},
      {"CJK", u"\u65e5\u672c\u8a9e", u"\u5024", REG_EXPAND_SZ, Utf16LeBytes(std::u16string(u"%TEMP%\\\u6771\u4eac", 10))},
      {"beyond the BMP", u"emoji \U0001F600", u"\U0001F600", REG_MULTI_SZ,
       Utf16LeBytes(std::u16string(u"a\0\U0001F600\0\0", 6))},
      {"sorts differently upper-cased", u"a_b", u"aZ", REG_SZ, Utf16LeBytes(std::u16string(u"x", 2))},
      {"its sibling", u"aZ", u"a_b", REG_DWORD, {1, 2, 3, 4}},
      {"empty value", u"Empty", u"", REG_SZ, {}},
      {"odd-length string data", u"Odd", u"odd", REG_SZ, {'a', 0, 'b'}},
      {"string data with a line break", u"Odd", u"lines", REG_SZ, Utf16LeBytes(std::u16string(u"a\r\nb", 5))},
      {"long string", u"Big", u"text", REG_SZ, Utf16LeBytes(longText)},
      {"binary over 16 KB", u"Big", u"binary", REG_BINARY, bigBinary},
  };
}

// The registry is emptied before and after each test, so rows from one test never reach another.
class TextTable : public ::testing::Test {
 protected:
  void SetUp() override { velmor::host::test_hooks::ResetRegistry(); }
  void TearDown() override { velmor::host::test_hooks::ResetRegistry(); }

  // Creates HKEY_CURRENT_USER\Table and each row's key below it. An empty value name is passed as
  // nullptr to set the key's default value. A failed ASSERT returns from this helper only.
  static void SetRows() {
    for (const Row& row : Rows()) {
      HKEY key;
      std::u16string path = u"Table\\" + row.key;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS)
          << row.what;
      ASSERT_EQ(RegSetValueExW(key, row.value.empty() ? nullptr : row.value.c_str(), 0, row.type,
                               row.data.data(), static_cast<DWORD>(row.data.size())),
                ERROR_SUCCESS)
          << row.what;
      RegCloseKey(key);
    }
  }

  // Queries each value twice: first with no buffer to learn its size, then into a buffer of that
  // size. Type and bytes must match exactly.
  static void ExpectRows(const std::string& how) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(how + ": " + row.what);
      HKEY key;
      std::u16string path = u"Table\\" + row.key;
      ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
      DWORD type = 0, bytes = 0;
      const char16_t* name = row.value.empty() ? nullptr : row.value.c_str();
      ASSERT_EQ(RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
      std::vector<BYTE> data(bytes);
      ASSERT_EQ(RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes), ERROR_SUCCESS);
      EXPECT_EQ(type, row.type);
      EXPECT_EQ(data, row.data);
      RegCloseKey(key);
    }
    // Siblings in the registry's order: upper-cased, 'Z' before '_'.
    hive::StoredRegistry now = hive::SnapshotRegistry();
    std::vector<std::u16string> names;
    for (const StoredKey& root : now.subkeys)
      for (const StoredKey& table : root.subkeys)
        if (table.name == u"Table")
          for (const StoredKey& key : table.subkeys) names.push_back(key.name);
    // Upper-cased, the names compare as AZ < A_B < BIG < EMOJI < EMPTY < ODD < PLAIN. The É name
    // follows the ASCII ones, and the CJK name is last.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"aZ", u"a_b", u"Big", u"emoji \U0001F600", u"Empty", u"Odd",
                                                  u"Plain", u"\u00c9l\u00e8ve", u"\u65e5\u672c\u8a9e"}))
        << how;
  }

  // Finds the Table key in a snapshot and prints it, with the header, under its full path. It
  // fails the test and returns empty text if no Table key is found.
  static std::string ExportTable() {
    hive::StoredRegistry registry = hive::SnapshotRegistry();
    for (const StoredKey& root : registry.subkeys)
      for (const StoredKey& table : root.subkeys)
        if (table.name == u"Table") return tools::RegTextHeader() + tools::PrintRegKey(table, "HKEY_CURRENT_USER\\Table");
    ADD_FAILURE() << "no Table key";
    return {};
  }

  // Changes are applied only after the whole text parses.
  static void Import(const std::string& text) {
    std::vector<tools::RegKeyChange> changes;
    tools::RegTextError error;
    ASSERT_TRUE(tools::ParseRegText(text, changes, error)) << error.line << ": " << error.message;
    ASSERT_TRUE(tools::ApplyRegChanges(changes, error)) << error.line << ": " << error.message;
  }
};

// Save, empty the registry, then load. Every row and the sibling order must come back from the
// file alone.
TEST_F(TextTable, SurvivesAHiveFile) {
  SetRows();
  ScratchFolder folder;
  std::string error;
  ASSERT_TRUE(hive::SaveRegistry(folder / "table.hiv", error)) << error;
  velmor::host::test_hooks::ResetRegistry();
  ASSERT_TRUE(hive::LoadRegistry(folder / "table.hiv", error)) << error;
  ExpectRows("hive");
}

TEST_F(TextTable, SurvivesRegText) {
  SetRows();
  const std::string text = ExportTable();
  // Data that a quoted string cannot give back exactly is written as hex bytes.
  EXPECT_NE(text.find("\"odd\"=hex(1):61,00,62\n"), std::string::npos) << text;
  // The CJK key name appears in the key path as plain UTF-8.
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Table\\\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e]"), std::string::npos);
  for (bool utf16 : {false, true}) {
    velmor::host::test_hooks::ResetRegistry();
    // The same text is imported once as UTF-8 and once converted to regedit's UTF-16 form, each
    // time into an empty registry.
    Import(utf16 ? tools::RegeditUtf16(text) : text);
    ExpectRows(utf16 ? "UTF-16 text" : "UTF-8 text");
  }
  // Under another code page the text reads the same: version 5 files are Unicode.
  velmor::host::test_hooks::SetAnsiCodePage(1252);
  velmor::host::test_hooks::ResetRegistry();
  Import(text);
  // The code page is put back before ExpectRows, so a failed check still leaves later tests with
  // CP_UTF8.
  velmor::host::test_hooks::SetAnsiCodePage(CP_UTF8);
  ExpectRows("UTF-8 text under 1252");
}

// The deepest key the registry lets a caller make is saved and loaded again.
TEST_F(TextTable, DeepestKeySurvivesAHiveFile) {
  std::u16string path = u"k";
  // "k" and 511 more levels give a path of 512 keys.
  for (int level = 2; level <= 512; ++level) path += u"\\k";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ScratchFolder folder;
  std::string error;
  ASSERT_TRUE(hive::SaveRegistry(folder / "deep.hiv", error)) << error;
  velmor::host::test_hooks::ResetRegistry();
  ASSERT_TRUE(hive::LoadRegistry(folder / "deep.hiv", error)) << error;
  // Opening the full path after loading shows that no level was lost.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace velmor::test
