// The changes the registry calls make, recorded as they are made: netted to what differs from
// the registry before, in the registry's order, each with its old and new data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/testing.h"
#include "platform/platform.h"

namespace {

namespace registry = velmor::host::registry;

HKEY Create(HKEY parent, const char16_t* path) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  return key;
}

void SetDword(HKEY key, const char16_t* name, BYTE value) {
  const BYTE data[4] = {value, 0, 0, 0};
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, data, 4));
}

// A change as one line: its key, value name, and data before and after ("-" for none).
std::string Line(const registry::RegistryChange& change) {
  auto data = [](const std::optional<registry::ChangedData>& d) {
    if (!d) return std::string("-");
    std::string text = std::to_string(d->type) + ":";
    for (BYTE b : d->data) text += std::to_string(b) + ",";
    return text;
  };
  std::string line;
  for (const std::u16string& name : change.key) line += std::string(name.begin(), name.end()) + "\\";
  if (change.isValue) line += "[" + std::string(change.value.begin(), change.value.end()) + "]";
  return line + " " + data(change.before) + " " + data(change.after);
}

TEST(Journal, ChangesAreRecordedNetAndInRegistryOrder) {
  velmor::host::test_hooks::ResetRegistry();
  HKEY a = Create(HKEY_CURRENT_USER, u"Ab");
  HKEY b = Create(a, u"B");
  SetDword(b, u"x", 1);
  SetDword(a, u"y", 5);

  registry::RecordChanges();
  HKEY z = Create(HKEY_CURRENT_USER, u"Zed");
  HKEY c = Create(a, u"c\\D");  // two keys at once
  SetDword(c, u"v", 3);
  SetDword(b, u"x", 2);
  SetDword(a, u"y", 6);  // changed, then back: no change
  SetDword(a, u"Y", 5);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(a, u"y"));  // gone, then back with the same data
  SetDword(a, u"y", 5);
  HKEY temp = Create(z, u"Temp");  // made and deleted: no change
  SetDword(temp, u"t", 9);
  RegCloseKey(temp);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(z, u"Temp"));
  RegCloseKey(b);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(a, u"B"));  // its value goes with it, as it was first
  // Made in another letter case: the same key, named as first made.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"AB\\C\\d\\E"));
  const std::vector<registry::RegistryChange> changes = registry::RecordedChanges();

  std::vector<std::string> lines;
  for (const auto& change : changes) lines.push_back(Line(change));
  EXPECT_EQ((std::vector<std::string>{
                "HKEY_CURRENT_USER\\Ab\\B\\ 0: -",
                "HKEY_CURRENT_USER\\Ab\\B\\[x] 4:1,0,0,0, -",
                "HKEY_CURRENT_USER\\Ab\\c\\ - 0:",
                "HKEY_CURRENT_USER\\Ab\\c\\D\\ - 0:",
                "HKEY_CURRENT_USER\\Ab\\c\\D\\[v] - 4:3,0,0,0,",
                "HKEY_CURRENT_USER\\Ab\\c\\D\\E\\ - 0:",
                "HKEY_CURRENT_USER\\Zed\\ - 0:",
            }),
            lines);
  // Nothing is recorded once the changes are taken.
  SetDword(z, u"later", 1);
  EXPECT_TRUE(registry::RecordedChanges().empty());
  RegCloseKey(c);
  RegCloseKey(z);
  RegCloseKey(a);
}

}  // namespace
