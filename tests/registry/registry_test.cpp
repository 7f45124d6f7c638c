// The host registry's behaviour as callers see it through the Reg* calls.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

namespace hooks = velmor::host::test_hooks;

// Each test starts from an emptied registry with HKEY_CURRENT_USER\Test open as base_. TearDown
// puts the code page back to UTF-8 and empties the registry again, so a test that fails midway
// leaves nothing behind for the next one.
class Registry : public ::testing::Test {
 protected:
  // Resetting before the create matters: a leftover Test key would make the create report an
  // existing key and would change what later enumerations return. ASSERT stops the test if base_
  // cannot be made.
  void SetUp() override {
    hooks::ResetRegistry();
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &base_,
                              nullptr),
              ERROR_SUCCESS);
  }
  // base_ is closed before the reset. The code page is restored here as well because a test that
  // switches to 932 may end early on a failed assertion before it switches back.
  void TearDown() override {
    RegCloseKey(base_);
    hooks::SetAnsiCodePage(CP_UTF8);
    hooks::ResetRegistry();
  }

  // Uses EXPECT rather than ASSERT so the helper can still return a handle. On failure the path is
  // streamed into the message and whatever the call left in key, starting from nullptr, is
  // returned.
  HKEY Create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &key, disposition), ERROR_SUCCESS)
        << path;
    return key;
  }
  // Returns the status instead of checking it, so tests can compare it with specific error codes.
  LONG Open(HKEY parent, const char* path, REGSAM access, HKEY* key) {
    return RegOpenKeyExA(parent, path, 0, access, key);
  }
  // The size includes the NUL, so "one" is stored as 4 bytes. That is the size the case test later
  // reads back.
  LONG SetString(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }
  // Walks indexes from 0 until ERROR_NO_MORE_ITEMS. Any other status records a failure and ends
  // the walk, so a broken enumeration cannot loop forever.
  std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; ++index) {
      // chars is reset on every pass because the call overwrites it with the returned name's
      // length. Carrying that length over would shrink the buffer offered for the next name.
      DWORD chars = sizeof name;
      LONG status = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return names;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) return names;
      // The length written back must count the characters without the terminating NUL.
      EXPECT_EQ(chars, std::strlen(name));
      names.push_back(name);
    }
  }
  // Same walk as SubkeyNames over values, without the length check.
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

  // Handle with all rights to HKEY_CURRENT_USER\Test. ResetEmptiesTheRoots swaps in a new one.
  HKEY base_ = nullptr;
};

TEST_F(Registry, NamesIgnoreCaseAndKeepIt) {
  DWORD disposition = 0;
  HKEY created = Create(base_, "Alpha\\Beta", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(created);
  // A different case on both path parts reaches the key made above, so the disposition reports an
  // existing key.
  HKEY again = Create(base_, "ALPHA\\beta", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(SetString(again, "Value", "one"), ERROR_SUCCESS);
  // "VALUE" overwrites "Value" instead of adding a second value. The first spelling stays as the
  // name and the data becomes "two".
  EXPECT_EQ(SetString(again, "VALUE", "two"), ERROR_SUCCESS);
  RegCloseKey(again);

  HKEY opened;
  // Starting from the root with "test" lower-cased still reaches the same key.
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
  // The subkey is listed under the spelling it was first created with, not the later "ALPHA".
  EXPECT_EQ(SubkeyNames(base_), std::vector<std::string>{"Alpha"});
}

TEST_F(Registry, SubkeysSortedValuesInSettingOrder) {
  // Each handle is closed at once; only the keys are needed.
  for (const char* name : {"beta", "Alpha", "a_b", "ABC", "gamma", "Beta2"}) RegCloseKey(Create(base_, name));
  // Sorted as Windows sorts, by the upper-case form: '_' comes after the letters.
  EXPECT_EQ(SubkeyNames(base_), (std::vector<std::string>{"ABC", "Alpha", "a_b", "beta", "Beta2", "gamma"}));

  // Each value's data is its own name, so the empty-named value holds 1 byte and the others 2.
  for (const char* name : {"z", "", "m", "a"}) EXPECT_EQ(SetString(base_, name, name), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(base_, "M"), ERROR_SUCCESS);
  EXPECT_EQ(SetString(base_, "Z", "again"), ERROR_SUCCESS);  // keeps its place
  EXPECT_EQ(ValueNames(base_), (std::vector<std::string>{"z", "", "a"}));

  // Lengths are reported without the NUL and data sizes in bytes.
  DWORD subKeys, maxSubKey, values, maxValueName, maxValueBytes;
  ASSERT_EQ(RegQueryInfoKeyA(base_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                             &maxValueName, &maxValueBytes, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 6u);
  // 5 is the length of "Alpha", "gamma" and "Beta2", the longest subkey names.
  EXPECT_EQ(maxSubKey, 5u);
  EXPECT_EQ(values, 3u);
  // The longest remaining value names are one character long; the empty name counts as 0.
  EXPECT_EQ(maxValueName, 1u);
  // "again" plus its NUL is 6 bytes, larger than the 2 bytes each other value holds.
  EXPECT_EQ(maxValueBytes, 6u);
}

// Many subkeys made out of order, some deleted before and after they are merged into place:
// each is found, the rest enumerate sorted, and a handle to a deleted one says so.
TEST_F(Registry, ManySubkeysInAnyOrder) {
  std::vector<std::string> made;
  // 7919 shares no factor with 3000, so i * 7919 % 3000 visits every number 0 to 2999 exactly once
  // in scrambled order. For example, i = 1 gives k1919 and i = 2 gives k838.
  for (int i = 0; i < 3000; ++i) made.push_back("k" + std::to_string((i * 7919) % 3000));
  HKEY held = nullptr;
  for (size_t i = 0; i < made.size(); ++i) {
    HKEY key = Create(base_, made[i].c_str());
    if (made[i] == "k1234")
      held = key;
    else
      RegCloseKey(key);
    // Deleting the newest now and then takes it from wherever it waits.
    if (i % 97 == 0 && made[i] != "k1234") {
      // Every 97th key, index 0 included, is deleted right after it is made, but never k1234
      // because its handle is kept open.
      ASSERT_EQ(RegDeleteKeyA(base_, made[i].c_str()), ERROR_SUCCESS);
    }
  }
  // Rebuilds the surviving names with the same rule that chose the deletions.
  std::vector<std::string> expected;
  for (size_t i = 0; i < made.size(); ++i)
    if (i % 97 != 0 || made[i] == "k1234") expected.push_back(made[i]);
  // Deletes the held key under an upper-case spelling while its handle is still open.
  ASSERT_EQ(RegDeleteKeyA(base_, "K1234"), ERROR_SUCCESS);
  expected.erase(std::find(expected.begin(), expected.end(), "k1234"));
  // Plain byte sorting matches the registry's upper-case order here because every name is "k"
  // followed by digits, and upper-casing changes the "k" alike in all of them.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SubkeyNames(base_), expected);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyA(base_, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, expected.size());
  HKEY again = nullptr;
  // A survivor is still found when asked for with a different case.
  EXPECT_EQ(RegOpenKeyExA(base_, "K2999", 0, KEY_READ, &again), ERROR_SUCCESS);
  RegCloseKey(again);
  // The handle kept on k1234 now reports the deletion instead of writing.
  EXPECT_EQ(RegSetValueExA(held, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("abcd"), 4), ERROR_KEY_DELETED);
  RegCloseKey(held);
}

TEST_F(Registry, PathsWalkWholeCharacters) {
  // Creates a, b and c as three nested levels.
  HKEY deep = Create(base_, "a\\b\\\\c\\");  // doubled and trailing backslashes name nothing
  RegCloseKey(deep);
  HKEY opened;
  ASSERT_EQ(Open(base_, "A\\B\\C", KEY_READ, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);

  // Under 932, 0x95 0x5C is one character whose second byte is a backslash.
  hooks::SetAnsiCodePage(932);
  // Under 932 the two bytes form a single name. The 0x5C byte is not taken as a path separator.
  RegCloseKey(Create(base_, "\x95\x5C"));
  // Two subkeys: "a" from above and the two-byte name.
  EXPECT_EQ(SubkeyNames(base_), (std::vector<std::string>{"a", "\x95\x5C"}));
  hooks::SetAnsiCodePage(CP_UTF8);
}

// A null subkey and an empty one behave alike.
TEST_F(Registry, EmptySubkeyOpensAnotherHandleToTheSameKey) {
  for (const char* subKey : {static_cast<const char*>(nullptr), ""}) {
    HKEY second = nullptr;
    ASSERT_EQ(Open(base_, subKey, KEY_ALL_ACCESS, &second), ERROR_SUCCESS);
    // The second handle is distinct from base_, yet refers to the same key. A value written
    // through it is visible through base_ after it is closed.
    EXPECT_NE(second, base_);
    EXPECT_EQ(SetString(second, "via", "second"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    // Null type, data and size only ask whether the value exists.
    EXPECT_EQ(RegQueryValueExA(base_, "via", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  }
}

TEST_F(Registry, HandleRightsAreChecked) {
  HKEY reader, writer;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "Test", KEY_READ, &reader), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "Test", KEY_WRITE, &writer), ERROR_SUCCESS);
  EXPECT_EQ(SetString(base_, "v", "x"), ERROR_SUCCESS);
  RegCloseKey(Create(base_, "existing"));

  HKEY key;
  EXPECT_EQ(SetString(reader, "v", "y"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(reader, "v"), ERROR_ACCESS_DENIED);
  // A read-only handle cannot create a new subkey. The out handle is then set to nullptr even
  // though it was never initialised before the call.
  EXPECT_EQ(RegCreateKeyExA(reader, "new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  // Opening what exists needs no right to create.
  ASSERT_EQ(RegCreateKeyExA(reader, "existing", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegCloseKey(key);
  // Querying only needs read rights.
  EXPECT_EQ(RegQueryValueExA(reader, "v", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  // A KEY_WRITE handle can neither query nor enumerate, but it can set values.
  EXPECT_EQ(RegQueryValueExA(writer, "v", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  char name[16];
  DWORD chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(writer, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetString(writer, "v", "z"), ERROR_SUCCESS);
  // Deleting a handle's own key needs DELETE on it; KEY_WRITE has none.
  EXPECT_EQ(RegDeleteKeyA(writer, ""), ERROR_ACCESS_DENIED);
  RegCloseKey(reader);
  RegCloseKey(writer);
}

TEST_F(Registry, DeleteRulesAndDeletedHandles) {
  HKEY child = Create(base_, "parent\\child");
  // Refused because parent still has child, not because of rights.
  EXPECT_EQ(RegDeleteKeyA(base_, "parent"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(base_, "missing"), ERROR_FILE_NOT_FOUND);
  // An empty subkey on a root names the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // a root stays
  // The deletion is case-insensitive and removes only the last path part; parent stays until the
  // next line.
  ASSERT_EQ(RegDeleteKeyA(base_, "PARENT\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(base_, "parent"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(base_), std::vector<std::string>{});

  // The handle still open on the deleted key answers ERROR_KEY_DELETED to everything but
  // closing, and recreating the name makes a new key that it does not see.
  RegCloseKey(Create(base_, "parent\\child"));
  char buffer[16];
  DWORD size = sizeof buffer;
  HKEY key;
  // child still refers to the deleted key, not to the recreated parent\child.
  EXPECT_EQ(SetString(child, "v", "x"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueExA(child, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExA(child, 0, buffer, &size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  // size is reused as the out slot for the subkey count.
  EXPECT_EQ(RegQueryInfoKeyA(child, nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(Open(child, "", KEY_READ, &key), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  // The first close frees the handle, so closing it again is an invalid-handle error.
  EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);

  // A handle opened with DELETE can remove its own key.
  HKEY own = Create(base_, "own", KEY_ALL_ACCESS);
  // KEY_ALL_ACCESS includes DELETE, so the handle can delete its own key through an empty subkey.
  EXPECT_EQ(RegDeleteKeyA(own, ""), ERROR_SUCCESS);
  EXPECT_EQ(SetString(own, "v", "x"), ERROR_KEY_DELETED);
  RegCloseKey(own);
}

// Every call in the table runs in order while the array is initialised, and only then are results
// compared. The "name of 255" case leaves key holding a live handle, which is closed after the
// loop; the later null-result case passes no out pointer, so key is not touched.
TEST_F(Registry, ErrorCodes) {
  HKEY key = nullptr;
  HKEY closed = Create(base_, "closed");
  RegCloseKey(closed);
  // 256 characters is one past the longest name accepted; 255 is accepted.
  std::string longName(256, 'n');
  std::string okName(255, 'n');
  struct Case {
    const char* what;
    LONG result;
    LONG expected;
  } cases[] = {
      {"closed handle", SetString(closed, "v", "x"), ERROR_INVALID_HANDLE},
      {"null handle", Open(nullptr, "x", KEY_READ, &key), ERROR_INVALID_HANDLE},
      {"made-up handle", Open(reinterpret_cast<HKEY>(0x1234), "", KEY_READ, &key), ERROR_INVALID_HANDLE},
      {"dyn data", Open(HKEY_DYN_DATA, "", KEY_READ, &key), ERROR_INVALID_HANDLE},
      {"below performance data", Open(HKEY_PERFORMANCE_DATA, "x", KEY_READ, &key), ERROR_ACCESS_DENIED},
      {"create below performance data",
       RegCreateKeyExA(HKEY_PERFORMANCE_DATA, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
       ERROR_ACCESS_DENIED},
      {"value on performance data", SetString(HKEY_PERFORMANCE_DATA, "v", "x"), ERROR_ACCESS_DENIED},
      {"missing key", Open(base_, "no\\such", KEY_READ, &key), ERROR_FILE_NOT_FOUND},
      {"missing value", RegQueryValueExA(base_, "none", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND},
      {"missing value to delete", RegDeleteValueA(base_, "none"), ERROR_FILE_NOT_FOUND},
      {"name of 256", RegCreateKeyExA(base_, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
       ERROR_INVALID_PARAMETER},
      {"name of 255", RegCreateKeyExA(base_, okName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
       ERROR_SUCCESS},
      {"null result", Open(base_, "", KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
      {"null data with a size", RegSetValueExA(base_, "v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS},
      {"closing a root", RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS},
  };
  // The case name is streamed so a mismatch shows which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  RegCloseKey(key);
  // A root can still be used after it was "closed".
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Registry, BuffersTooSmallAndEnumerationEnd) {
  RegCloseKey(Create(base_, "LongerName"));
  ASSERT_EQ(SetString(base_, "text", "0123456789"), ERROR_SUCCESS);

  char name[8];
  DWORD chars = sizeof name;
  // Eight characters cannot hold "LongerName" and its NUL.
  EXPECT_EQ(RegEnumKeyExA(base_, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  chars = 11;  // ten characters and the NUL
  char fits[11];
  // Eleven characters is exact; the returned count of 10 excludes the NUL.
  EXPECT_EQ(RegEnumKeyExA(base_, 0, fits, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(chars, 10u);
  chars = sizeof fits;
  // Index 1 is past the only subkey and the only value.
  EXPECT_EQ(RegEnumKeyExA(base_, 1, fits, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  chars = sizeof fits;
  EXPECT_EQ(RegEnumValueA(base_, 1, fits, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // No buffer asks for the size; too small a buffer gets ERROR_MORE_DATA and the size.
  DWORD bytes = 0, type = 0;
  // 11 bytes is ten digits plus the NUL stored by SetString.
  EXPECT_EQ(RegQueryValueExA(base_, "text", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 11u);
  BYTE small[4];
  bytes = sizeof small;
  EXPECT_EQ(RegQueryValueExA(base_, "text", nullptr, nullptr, small, &bytes), ERROR_MORE_DATA);
  EXPECT_EQ(bytes, 11u);
  chars = sizeof fits;
  bytes = sizeof small;
  // The name "text" fits in the 11-character buffer, but the data does not, so the data size alone
  // produces ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumValueA(base_, 0, fits, &chars, nullptr, &type, small, &bytes), ERROR_MORE_DATA);
  EXPECT_EQ(bytes, 11u);
}

// A string set without its NUL is stored and read back as the bytes given, as Windows does;
// callers that need a terminated string must add it themselves.
TEST_F(Registry, StringWithoutTerminatorKeepsItsBytes) {
  ASSERT_EQ(RegSetValueExA(base_, "bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), ERROR_SUCCESS);
  BYTE data[8];
  // Filling with 'x' shows which bytes the query leaves untouched.
  std::memset(data, 'x', sizeof data);
  DWORD type = 0, bytes = sizeof data;
  ASSERT_EQ(RegQueryValueExA(base_, "bare", nullptr, &type, data, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bytes, 3u);
  // The byte after the 3 stored ones is still 'x', so no terminator was added on read.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "abcx");

  char name[8];
  DWORD chars = sizeof name;
  bytes = sizeof data;
  ASSERT_EQ(RegEnumValueA(base_, 0, name, &chars, nullptr, &type, data, &bytes), ERROR_SUCCESS);
  // 4 is the length of the name "bare".
  EXPECT_EQ(chars, 4u);
  EXPECT_EQ(bytes, 3u);

  // Keys have no class: an empty one, which still needs room for its NUL.
  DWORD classChars = 0, maxValueBytes = 0;
  // Prefilled with "zz" so the empty class written back is visible.
  char keyClass[4] = "zz";
  // A class buffer size of 0 leaves no room for the NUL of the empty class.
  EXPECT_EQ(RegQueryInfoKeyA(base_, keyClass, &classChars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &maxValueBytes, nullptr, nullptr),
            ERROR_MORE_DATA);
  classChars = sizeof keyClass;
  ASSERT_EQ(RegQueryInfoKeyA(base_, keyClass, &classChars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &maxValueBytes, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(classChars, 0u);
  EXPECT_STREQ(keyClass, "");
  // The only value, "bare", holds 3 bytes.
  EXPECT_EQ(maxValueBytes, 3u);
}

TEST_F(Registry, ReadOnlyKeys) {
  RegCloseKey(Create(base_, "locked\\inside"));
  // The path is marked with a different case from the one it was created with, and it still
  // matches.
  hooks::SetKeyReadOnly(HKEY_CURRENT_USER, "TEST\\Locked", true);
  HKEY key = nullptr;
  // A create on an existing locked key that asks for all rights is refused, as is creating beneath
  // it.
  EXPECT_EQ(RegCreateKeyExA(base_, "locked", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(base_, "locked\\new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  // Opening for writing is refused, while read access still works below.
  EXPECT_EQ(Open(base_, "locked", KEY_SET_VALUE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(base_, "locked\\inside"), ERROR_SUCCESS);  // only the marked key is locked
  // Even with its child gone, the locked key itself cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(base_, "locked"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(Open(base_, "locked", KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);

  // Unmarked using yet another spelling.
  hooks::SetKeyReadOnly(HKEY_CURRENT_USER, "Test\\locked", false);
  ASSERT_EQ(Open(base_, "locked", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Registry, InjectedFailuresDoNothing) {
  // From here on, the second RegSetValueExA call returns ERROR_CANTWRITE.
  hooks::FailRegistryCall("RegSetValueExA", 2, ERROR_CANTWRITE);
  EXPECT_EQ(SetString(base_, "first", "1"), ERROR_SUCCESS);
  // The failed call stores nothing, so "second" is missing from the list.
  EXPECT_EQ(SetString(base_, "second", "2"), ERROR_CANTWRITE);
  EXPECT_EQ(SetString(base_, "third", "3"), ERROR_SUCCESS);  // only the nth call fails
  EXPECT_EQ(ValueNames(base_), (std::vector<std::string>{"first", "third"}));

  hooks::FailRegistryCall("RegCreateKeyExA", 1, ERROR_OUTOFMEMORY);
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegCreateKeyExA(base_, "new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_OUTOFMEMORY);
  // The failed create leaves no subkey behind.
  EXPECT_EQ(SubkeyNames(base_), std::vector<std::string>{});

  hooks::FailRegistryCall("RegDeleteKeyA", 1, ERROR_ACCESS_DENIED);
  // Clearing drops the armed delete fault before it fires, so the delete below succeeds.
  hooks::ClearRegistryFaults();
  RegCloseKey(Create(base_, "new"));
  EXPECT_EQ(RegDeleteKeyA(base_, "new"), ERROR_SUCCESS);
}

TEST_F(Registry, ResetEmptiesTheRoots) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Gone"));
  HKEY stale = Create(base_, "stale");
  // Resets while both stale and base_ are open.
  hooks::ResetRegistry();
  HKEY key;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Handles opened before the reset report their key as deleted.
  EXPECT_EQ(SetString(stale, "v", "x"), ERROR_KEY_DELETED);
  RegCloseKey(stale);
  // Test is recreated and base_ is replaced so TearDown closes a live handle.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(base_);
  base_ = key;
}

// Four threads each build their own subtree under the shared base_ while enumerating base_.
TEST_F(Registry, ThreadsCreateAndEnumerateTogether) {
  constexpr int kThreads = 4, kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Each thread uses its own parent t<n>, so the final counts are exact per parent.
        std::string name = "t" + std::to_string(t) + "\\k" + std::to_string(i);
        HKEY key;
        // A failed create is recorded and ends that thread's loop.
        if (RegCreateKeyExA(base_, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
          ADD_FAILURE() << name;
          return;
        }
        DWORD value = i;
        RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        char found[32];
        DWORD chars = sizeof found;
        // The result is ignored; the call only makes reads of base_ overlap with other threads'
        // creates.
        RegEnumKeyExA(base_, 0, found, &chars, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }
  // All threads are joined before anything is checked.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    HKEY key;
    ASSERT_EQ(Open(base_, ("t" + std::to_string(t)).c_str(), KEY_READ, &key), ERROR_SUCCESS);
    // Every parent must end with exactly 200 subkeys, with none lost to the concurrent work.
    EXPECT_EQ(SubkeyNames(key).size(), static_cast<size_t>(kKeys));
    RegCloseKey(key);
  }
}

}  // namespace
}  // namespace velmor::test
