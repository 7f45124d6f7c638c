// The host registry's behaviour as callers see it through the Reg* calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace {

namespace testing_hooks = velmor::host::testing;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_hooks::ResetRegistry();
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &base_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(base_);
    testing_hooks::SetAnsiCodePage(1252);
    testing_hooks::ResetRegistry();
  }

  HKEY Create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &key, disposition), ERROR_SUCCESS)
        << path;
    return key;
  }
  LONG Open(HKEY parent, const char* path, REGSAM access, HKEY* key) {
    return RegOpenKeyExA(parent, path, 0, access, key);
  }
  LONG SetString(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }
  std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; ++index) {
      DWORD chars = sizeof name;
      LONG status = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return names;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) return names;
      EXPECT_EQ(chars, std::strlen(name));
      names.push_back(name);
    }
  }
  std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; ++index) {
      DWORD chars = sizeof name;
      LONG status = RegEnumValueA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return names;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) return names;
      names.push_back(name);
    }
  }

  HKEY base_ = nullptr;
};

TEST_F(Registry, NamesIgnoreCaseAndKeepIt) {
  DWORD disposition = 0;
  HKEY created = Create(base_, "Alpha\\Beta", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(created);
  HKEY again = Create(base_, "ALPHA\\beta", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(SetString(again, "Value", "one"), ERROR_SUCCESS);
  EXPECT_EQ(SetString(again, "VALUE", "two"), ERROR_SUCCESS);
  RegCloseKey(again);

  HKEY opened;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "test\\alpha\\BETA", KEY_READ, &opened), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(opened), std::vector<std::string>{"Value"});
  char data[16];
  DWORD type = 0, bytes = sizeof data;
  ASSERT_EQ(RegQueryValueExA(opened, "vAlUe", nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bytes, 4u);
  EXPECT_STREQ(data, "two");
  RegCloseKey(opened);
  EXPECT_EQ(SubkeyNames(base_), std::vector<std::string>{"Alpha"});
}

}  // namespace
