// A module's registration as rows that compare: the keys and values below HKEY_CLASSES_ROOT,
// taken from what an offline registration wrote into an empty hive, from .reg text, or from an
// installer's formatted rows (WiX source or a package's Registry table) with the installed
// file's references put back as the paths they stand for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/text/text_unicode.h"
#include "tests/support/command_runner.h"
#include "tools/registry/reg_text.h"

namespace velmor::test {

struct RegistrationRows {
  std::set<std::string> keys;    // "CLSID\\{...}\\InprocServer32"
  std::set<std::string> values;  // "KEY | NAME | TYPE | DATA": NAME "" for the default value
};

inline std::string ValueRow(const std::string& key, const std::string& name, const std::string& type,
                            const std::string& data) {
  return key + " | " + name + " | " + type + " | " + data;
}

// A DWORD's data as its number, whatever sign an installer's row gave it.
inline std::string DwordText(int64_t number) { return std::to_string(static_cast<uint32_t>(number)); }

// .reg text's keys and values, the first `skip` names of each key left out (the path of the
// hive's Classes key); a key that is only those names is not a row.
inline RegistrationRows RegTextRows(const std::string& text, size_t skip) {
  RegistrationRows rows;
  std::vector<tools::RegKeyChange> changes;
  tools::RegTextError error;
  if (!tools::ParseRegText(text, changes, error)) {
    ADD_FAILURE() << "line " << error.line << ": " << error.message << "\n"
                  << text;
    return rows;
  }
  for (const tools::RegKeyChange& change : changes) {
    if (change.names.size() <= skip) continue;
    std::string key;
    for (size_t i = skip; i < change.names.size(); ++i)
      key += (i == skip ? "" : "\\") + host::text::Utf16ToUtf8Lossy(change.names[i]);
    rows.keys.insert(key);
    for (const tools::RegValueChange& value : change.values) {
      const std::string name = host::text::Utf16ToUtf8Lossy(value.name);
      std::string data;
      if (value.type == REG_DWORD && value.data.size() == 4) {
        data = DwordText(value.data[0] | value.data[1] << 8 | value.data[2] << 16 | uint32_t(value.data[3]) << 24);
      } else if (value.type == REG_SZ) {
        std::u16string wide = host::text::Utf16FromBytes(value.data.data(), value.data.size());
        while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
        data = host::text::Utf16ToUtf8Lossy(wide);
      } else {
        for (BYTE byte : value.data) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%02x", byte);
          data += hex;
        }
      }
      rows.values.insert(ValueRow(key, name, value.type == REG_SZ ? "REG_SZ" : value.type == REG_DWORD ? "REG_DWORD"
                                                                                                       : "other",
                                  data));
    }
  }
  return rows;
}

// What the offline registration of `module` as `windowsPath` writes into an empty SOFTWARE
// hive, by `velmor` (the 32-bit one for a 32-bit DLL, through the hand-over).
inline RegistrationRows OfflineRows(const ScratchFolder& home, const std::string& velmor, const std::string& module,
                                    const std::string& windowsPath) {
  const std::string hive = home / "SOFTWARE";
  std::filesystem::remove(hive);
  std::string error;
  EXPECT_TRUE(host::hive::WriteHiveFile(hive, host::hive::StoredRegistry{}, error)) << error;
  CommandResult registered = RunInHome(
      home, HomeCommandLine(home, velmor, {"register", "--quiet", "--offline-software", hive, "--module-path", windowsPath, module}));
  EXPECT_EQ(0, registered.exit) << registered.err;
  CommandResult exported = RunInHome(home, HomeCommandLine(home, velmor, {"reg", "export", "--hive", hive, "Classes"}));
  EXPECT_EQ(0, exported.exit) << exported.err;
  return RegTextRows(exported.out, 2);  // HKEY_LOCAL_MACHINE\SOFTWARE\Classes
}

// An installer's formatted text with [#fileId] and [directoryId] put back as the installed
// path and its folder, and each escape [\x] as x. Any other reference stays as it is, and so
// fails the comparison.
inline std::string ExpandFormatted(const std::string& text, const std::string& fileId, const std::string& directoryId,
                                   const std::string& windowsPath) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text[at] == '[' ? text.find(']', at + 2) : std::string::npos;
    if (end == std::string::npos) {
      out += text[at++];
      continue;
    }
    const std::string inside = text.substr(at + 1, end - at - 1);
    if (inside.size() == 2 && inside[0] == '\\')
      out += inside[1];
    else if (inside == "#" + fileId)
      out += windowsPath;
    else if (inside == directoryId)
      out += windowsPath.substr(0, windowsPath.rfind('\\') + 1);
    else
      out += text.substr(at, end - at + 1);
    at = end + 1;
  }
  return out;
}

// One row of an installer's Registry table as the package holds it (Key, Name, Value after
// the installer's own prefixes: "#" a number, "##" a text starting with '#'), added to `rows`.
inline void AddInstallerRow(RegistrationRows& rows, const std::string& key, const std::string& name,
                            const std::string& value, const std::string& fileId, const std::string& directoryId,
                            const std::string& windowsPath) {
  const std::string expandedKey = ExpandFormatted(key, fileId, directoryId, windowsPath);
  if (name == "*" && value.empty()) {
    rows.keys.insert(expandedKey);
    return;
  }
  const std::string expandedName = ExpandFormatted(name, fileId, directoryId, windowsPath);
  if (value.rfind("##", 0) == 0) {
    rows.values.insert(
        ValueRow(expandedKey, expandedName, "REG_SZ", ExpandFormatted(value.substr(1), fileId, directoryId, windowsPath)));
  } else if (value.rfind("#", 0) == 0) {
    rows.values.insert(ValueRow(expandedKey, expandedName, "REG_DWORD", DwordText(std::stoll(value.substr(1)))));
  } else {
    rows.values.insert(
        ValueRow(expandedKey, expandedName, "REG_SZ", ExpandFormatted(value, fileId, directoryId, windowsPath)));
  }
}

// The containers every server shares, which no installer row makes or removes.
inline bool IsSharedContainer(const std::string& key) {
  return key == "CLSID" || key == "Interface" || key == "TypeLib";
}

}  // namespace velmor::test
