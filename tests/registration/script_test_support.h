// Helpers shared by the registry-script tests: running a script against the host registry
// and reading back what a root holds as sorted lines that a test can compare whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "registration/replacement_map.h"
#include "registration/script_parser.h"

namespace velmor::test {

using namespace velmor::server;

namespace hooks = velmor::host::test_hooks;
using Lines = std::vector<std::string>;

// One value as "name=S:text", "name=D:number" or "name=B:hex"; the default value is "@".
inline std::string DescribeValue(const char* name, DWORD type, const BYTE* data, DWORD bytes) {
  std::string line = (*name == 0) ? "@" : name;
  char hex[4];
  switch (type) {
    case REG_SZ:
      line += "=S:";
      line.append(reinterpret_cast<const char*>(data), bytes > 0 ? bytes - 1 : 0);
      break;
    case REG_DWORD: {
      DWORD number = bytes == 4 ? (data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24) : 0;
      line += "=D:" + std::to_string(number);
      break;
    }
    default:
      line += "=B:";
      for (DWORD i = 0; i < bytes; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        line += hex;
      }
  }
  return line;
}

inline void DumpInto(HKEY key, const std::string& path, Lines& lines) {
  std::vector<BYTE> data(65536);
  for (DWORD i = 0;; ++i) {
    char name[4096];
    DWORD nameChars = sizeof name, type = 0, bytes = static_cast<DWORD>(data.size());
    if (RegEnumValueA(key, i, name, &nameChars, nullptr, &type, data.data(), &bytes) != ERROR_SUCCESS) break;
    lines.push_back(path + ":" + DescribeValue(name, type, data.data(), bytes));
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string childPath = path.empty() ? name : path + "\\" + name;
    lines.push_back(childPath);
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
      DumpInto(child, childPath, lines);
      RegCloseKey(child);
    }
  }
}

// Everything under a root: keys as "A\\B", values as "A\\B:name=S:text" (root values as
// ":name=...").
inline Lines Dump(HKEY root) {
  Lines lines;
  DumpInto(root, "", lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs a script with the one pair ("Module", module).
inline HRESULT RunText(const char* script, BOOL registerMode, const char16_t* module = u"C:\\Server.dll") {
  ReplacementMap map;
  HRESULT hr = map.InsertPair(u"Module", module);
  if (FAILED(hr)) return hr;
  RegistryScriptParser parser(&map);
  return parser.RunScript(script, registerMode);
}

inline std::string ReadSourceFile(const char* relative) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A clean registry, the default code page and no injected faults, before and after.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    hooks::FailAllocationAt(0);
    hooks::ClearRegistryFaults();
    hooks::SetAnsiCodePage(CP_UTF8);
    hooks::ResetRegistry();
  }
};

}  // namespace velmor::test
