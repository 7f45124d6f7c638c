#include "tools/registry_diff.h"

#include <cstdio>
#include <unordered_map>

#include "platform/host/text/text_unicode.h"
#include "tools/name_text.h"
#include "tools/reg_text.h"

namespace velmor::tools {

namespace {

using host::registry::StoredKey;
using host::registry::StoredValue;

std::string ValueName(const StoredValue& value) {
  return value.name.empty() ? "(default)" : ShownName(value.name);
}

std::string Join(const std::string& parent, const std::u16string& name) {
  std::string utf8 = ShownName(name);
  return parent.empty() ? utf8 : parent + "\\" + utf8;
}

void AddWhole(char sign, const StoredKey& key, const std::string& path, std::vector<std::string>& lines) {
  lines.push_back(std::string(1, sign) + " " + path);
  for (const StoredValue& value : key.values)
    lines.push_back(std::string(1, sign) + " " + path + ": " + ValueName(value) + " = " +
                    FormatStoredValue(value));
  for (const StoredKey& sub : key.subkeys) AddWhole(sign, sub, Join(path, sub.name), lines);
}

const StoredValue* FindValue(const StoredKey& key, const std::u16string& name) {
  for (const StoredValue& value : key.values)
    if (SameKeyName(value.name, name)) return &value;
  return nullptr;
}

// The subkeys of a key by upper-cased name: a key can hold tens of thousands (CLSID of a
// Windows SOFTWARE hive), and matching them pairwise would take the square of that.
// A few are looked through in place.
class SubkeyIndex {
 public:
  explicit SubkeyIndex(const StoredKey& key) : key(key) {
    if (key.subkeys.size() <= kScanned) return;
    names.reserve(key.subkeys.size());
    for (const StoredKey& sub : key.subkeys) names.emplace(host::text::UpperName(sub.name), &sub);
  }
  const StoredKey* Find(const std::u16string& name) const {
    if (key.subkeys.size() <= kScanned) {
      for (const StoredKey& sub : key.subkeys)
        if (SameKeyName(sub.name, name)) return &sub;
      return nullptr;
    }
    auto found = names.find(host::text::UpperName(name));
    return found == names.end() ? nullptr : found->second;
  }

 private:
  static constexpr size_t kScanned = 16;
  const StoredKey& key;
  std::unordered_map<std::u16string, const StoredKey*> names;
};

void DiffKey(const StoredKey& before, const StoredKey& after, const std::string& path,
             std::vector<std::string>& lines) {
  for (const StoredValue& old : before.values) {
    const StoredValue* now = FindValue(after, old.name);
    if (!now)
      lines.push_back("- " + path + ": " + ValueName(old) + " = " + FormatStoredValue(old));
    else if (now->type != old.type || now->data != old.data)
      lines.push_back("~ " + path + ": " + ValueName(old) + " = " + FormatStoredValue(old) + " -> " +
                      FormatStoredValue(*now));
  }
  for (const StoredValue& now : after.values)
    if (!FindValue(before, now.name))
      lines.push_back("+ " + path + ": " + ValueName(now) + " = " + FormatStoredValue(now));

  // Subkeys in enumeration order of the later state, then those that went away.
  const SubkeyIndex beforeIndex(before), afterIndex(after);
  for (const StoredKey& sub : after.subkeys) {
    const StoredKey* old = beforeIndex.Find(sub.name);
    if (old)
      DiffKey(*old, sub, Join(path, sub.name), lines);
    else
      AddWhole('+', sub, Join(path, sub.name), lines);
  }
  for (const StoredKey& old : before.subkeys)
    if (!afterIndex.Find(old.name)) AddWhole('-', old, Join(path, old.name), lines);
}

}  // namespace

std::vector<std::string> DiffRegistry(const StoredKey& before, const StoredKey& after) {
  std::vector<std::string> lines;
  DiffKey(before, after, "", lines);
  return lines;
}

std::string FormatStoredValue(const StoredValue& value) {
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    std::u16string text = host::text::Utf16FromBytes(value.data.data(), value.data.size());
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    return "\"" + host::text::Utf16ToUtf8Lossy(text) + "\"";
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    DWORD number = static_cast<DWORD>(value.data[0]) | (static_cast<DWORD>(value.data[1]) << 8) |
                   (static_cast<DWORD>(value.data[2]) << 16) | (static_cast<DWORD>(value.data[3]) << 24);
    char text[24];
    std::snprintf(text, sizeof text, "dword:0x%08X", number);
    return text;
  }
  std::string text = "hex(" + std::to_string(value.type) + "):";
  for (size_t i = 0; i < value.data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%s%02x", i ? "," : "", value.data[i]);
    text += byte;
  }
  return text;
}

}  // namespace velmor::tools
