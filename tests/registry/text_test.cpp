// Text in the registry: the wide calls keep names and data exactly, the 8-bit calls convert
// through the active code page with their sizes in their own bytes, and the depth limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

namespace hooks = velmor::host::test_hooks;

std::vector<BYTE> Wide(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) bytes.insert(bytes.end(), {BYTE(unit & 0xFF), BYTE(unit >> 8)});
  return bytes;
}

std::vector<BYTE> Narrow(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

class RegistryText : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::ResetRegistry();
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Text", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &base, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(base);
    hooks::SetAnsiCodePage(CP_UTF8);
    hooks::ResetRegistry();
  }

  std::vector<BYTE> QueryW(const char16_t* name) {
    DWORD bytes = 0, type = 0;
    EXPECT_EQ(RegQueryValueExW(base, name, nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    std::vector<BYTE> data(bytes);
    EXPECT_EQ(RegQueryValueExW(base, name, nullptr, &type, data.data(), &bytes), ERROR_SUCCESS);
    return data;
  }
  std::vector<BYTE> QueryA(const char* name, DWORD* sizeAsked) {
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(base, name, nullptr, &type, nullptr, sizeAsked), ERROR_SUCCESS);
    std::vector<BYTE> data(*sizeAsked + 8);
    DWORD bytes = static_cast<DWORD>(data.size());
    EXPECT_EQ(RegQueryValueExA(base, name, nullptr, &type, data.data(), &bytes), ERROR_SUCCESS);
    data.resize(bytes);
    return data;
  }

  HKEY base = nullptr;
};

// What an 8-bit caller sets is kept as UTF-16 and comes back in its own code page, the sizes
// counted in that code page's bytes; a wide caller sees the UTF-16 form.
TEST_F(RegistryText, EightBitCallsConvertThroughTheCodePage) {
  const struct {
    UINT codePage;
    std::string name;  // in the code page
    std::string text;  // in the code page, NUL included
    std::u16string wideName;
    std::u16string wideText;  // NUL included
  } cases[] = {
      {CP_UTF8, "Caf\xc3\xa9", std::string("\xe6\x97\xa5\xe6\x9c\xac", 7), u"Caf\u00e9",
       std::u16string(u"\u65e5\u672c", 3)},
      {1252, "Caf\xe9", std::string("\x80 \xff", 4), u"Caf\u00e9", std::u16string(u"\u20ac \u00ff", 4)},
      // 0x95 0x5C is one character whose second byte is a backslash.
      {932, "\x95\x5C", std::string("\x93\xfa\x96\x7b", 5), u"\u8868", std::u16string(u"\u65e5\u672c", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    hooks::SetAnsiCodePage(c.codePage);
    ASSERT_EQ(RegSetValueExA(base, c.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(c.text.data()),
                             static_cast<DWORD>(c.text.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryW(c.wideName.c_str()), Wide(c.wideText));
    DWORD size = 0;
    EXPECT_EQ(QueryA(c.name.c_str(), &size), Narrow(c.text));
    EXPECT_EQ(size, c.text.size());

    // A buffer one byte short gets ERROR_MORE_DATA and the 8-bit size.
    std::vector<BYTE> small(c.text.size() - 1);
    DWORD bytes = static_cast<DWORD>(small.size());
    EXPECT_EQ(RegQueryValueExA(base, c.name.c_str(), nullptr, nullptr, small.data(), &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, c.text.size());

    // Key names: one key made through the 8-bit call, enumerated by both.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(base, c.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    char16_t wide[64];
    DWORD chars = 64;
    ASSERT_EQ(RegEnumKeyExW(base, 0, wide, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide, chars), c.wideName);
    char narrow[64];
    chars = 64;
    ASSERT_EQ(RegEnumKeyExA(base, 0, narrow, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(narrow, chars), c.name);
    chars = static_cast<DWORD>(c.name.size());  // no room for the NUL
    EXPECT_EQ(RegEnumKeyExA(base, 0, narrow, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD maxName = 0, maxValueName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyA(base, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr, nullptr, &maxValueName,
                               &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(maxName, c.name.size());
    EXPECT_EQ(maxValueName, c.name.size());
    EXPECT_EQ(maxData, c.text.size());

    ASSERT_EQ(RegDeleteKeyA(base, c.name.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(base, c.name.c_str()), ERROR_SUCCESS);
  }
}

// Data set through the wide calls is kept byte for byte, an odd length included; an 8-bit
// reader of such a string gets the whole characters.
TEST_F(RegistryText, WideDataIsKeptExactly) {
  const std::vector<BYTE> odd = {'a', 0, 'b'};
  ASSERT_EQ(RegSetValueExW(base, u"odd", 0, REG_SZ, odd.data(), 3), ERROR_SUCCESS);
  EXPECT_EQ(QueryW(u"odd"), odd);
  DWORD size = 0;
  EXPECT_EQ(QueryA("odd", &size), Narrow("a"));

  // A name the 1252 code page cannot spell is still its own value to a wide caller.
  hooks::SetAnsiCodePage(1252);
  const std::vector<BYTE> data = Wide(u"x");
  ASSERT_EQ(RegSetValueExW(base, u"\u65e5", 0, REG_BINARY, data.data(), 2), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(base, u"\u672c", 0, REG_BINARY, data.data(), 2), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(base, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 3u);
}

// Names compare by their upper case, any script, and subkeys enumerate in that order: "aZ"
// comes before "a_b" because 'Z' < '_' < 'z'.
TEST_F(RegistryText, NamesCompareAndSortUpperCased) {
  for (const char16_t* name : {u"a_b", u"aZ", u"\u00e9t\u00e9", u"\u0436"}) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(base, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  DWORD disposition = 0;
  HKEY again;
  for (const char16_t* other : {u"A_B", u"\u00c9T\u00c9", u"\u0416"}) {
    ASSERT_EQ(RegCreateKeyExW(base, other, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(again);
  }
  std::vector<std::u16string> order;
  char16_t name[64];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 64;
    if (RegEnumKeyExW(base, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    order.emplace_back(name, chars);
  }
  EXPECT_EQ(order, (std::vector<std::u16string>{u"aZ", u"a_b", u"\u00e9t\u00e9", u"\u0436"}));
}

// Keys go 512 levels below a root and no deeper, in one call or level by level.
TEST_F(RegistryText, KeysStopAt512Levels) {
  std::string path;
  for (int level = 2; level <= 512; ++level) path += (path.empty() ? "" : "\\") + std::string("k");
  HKEY deepest;
  ASSERT_EQ(RegCreateKeyExA(base, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deepest, nullptr),
            ERROR_SUCCESS);  // "Text" is level 1, so this reaches 512
  HKEY tooDeep = nullptr;
  EXPECT_EQ(RegCreateKeyExA(deepest, "one more", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &tooDeep, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tooDeep, nullptr);
  EXPECT_EQ(RegCreateKeyExA(base, (path + "\\x\\y").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &tooDeep,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(deepest);
}

}  // namespace
}  // namespace velmor::test
