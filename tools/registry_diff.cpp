/*
 * Compares two stored registry trees and turns the resulting change records into readable lines.
 * DiffKey walks both trees in step, sharing one path vector with every level: a level pushes a
 * subkey name before it recurses and pops it after, so each record copies the full key path at the
 * moment it is made. Values are matched by a linear scan, and subkeys through SubkeyIndex. A key
 * found on only one side goes to AddWhole, which records the key and then everything under it.
 * ChangeLines chooses each line's sign from which side of a record is set, and FormatStoredValue
 * renders the data.
 */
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

using host::registry::ChangedData;

std::string ValueName(const std::u16string& name) { return name.empty() ? "(default)" : ShownName(name); }

ChangedData Data(const StoredValue& value) { return {value.type, value.data}; }

RegistryChange KeyChange(const std::vector<std::u16string>& path, bool appeared) {
  RegistryChange change;
  change.key = path;
  (appeared ? change.after : change.before) = ChangedData{};
  return change;
}

RegistryChange ValueChange(const std::vector<std::u16string>& path, const StoredValue* before,
                           const StoredValue* after) {
  RegistryChange change;
  change.key = path;
  change.isValue = true;
  // The name comes from whichever side exists; every call in this file passes at least one
  // non-null pointer.
  change.value = (before != nullptr ? before : after)->name;
  if (before != nullptr) change.before = Data(*before);
  if (after != nullptr) change.after = Data(*after);
  return change;
}

// A key that appeared or went, with its values and its subkeys.
void AddWhole(bool appeared, const StoredKey& key, std::vector<std::u16string>& path,
              std::vector<RegistryChange>& changes) {
  changes.push_back(KeyChange(path, appeared));
  for (const StoredValue& value : key.values)
    changes.push_back(ValueChange(path, appeared ? nullptr : &value, appeared ? &value : nullptr));
  for (const StoredKey& sub : key.subkeys) {
    // The path grows before the recursion and shrinks after it, so on return it names this key
    // again for the next sibling.
    path.push_back(sub.name);
    AddWhole(appeared, sub, path, changes);
    path.pop_back();
  }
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
    // With 16 or fewer subkeys no map is built and Find scans instead, so a key with 3 subkeys
    // costs at most 3 comparisons a lookup and no hashing.
    if (key.subkeys.size() <= kScanned) return;
    names.reserve(key.subkeys.size());
    // If two subkeys fold to the same upper-cased name, emplace keeps the first and the later one
    // cannot be found.
    for (const StoredKey& sub : key.subkeys) names.emplace(host::text::UpperName(sub.name), &sub);
  }
  const StoredKey* Find(const std::u16string& name) const {
    if (key.subkeys.size() <= kScanned) {
      for (const StoredKey& sub : key.subkeys)
        if (SameKeyName(sub.name, name)) return &sub;
      return nullptr;
    }
    // Stored names and the looked-up name are both folded by UpperName, so the lookup ignores
    // letter case.
    auto found = names.find(host::text::UpperName(name));
    return found == names.end() ? nullptr : found->second;
  }

 private:
  static constexpr size_t kScanned = 16;
  // Held by reference: the index must not outlive the StoredKey it was built from.
  const StoredKey& key;
  std::unordered_map<std::u16string, const StoredKey*> names;
};

void DiffKey(const StoredKey& before, const StoredKey& after, std::vector<std::u16string>& path,
             std::vector<RegistryChange>& changes) {
  for (const StoredValue& old : before.values) {
    const StoredValue* now = FindValue(after, old.name);
    // A value is recorded when it is missing afterwards (now is null, giving a - line) or when its
    // type or bytes differ (a ~ line); an identical value produces nothing.
    if (!now || now->type != old.type || now->data != old.data) changes.push_back(ValueChange(path, &old, now));
  }
  // This pass records only the names missing before; values present on both sides were handled by
  // the loop above, so none is recorded twice.
  for (const StoredValue& now : after.values)
    if (!FindValue(before, now.name)) changes.push_back(ValueChange(path, nullptr, &now));

  // Subkeys in enumeration order of the later state, then those that went away.
  const SubkeyIndex beforeIndex(before), afterIndex(after);
  for (const StoredKey& sub : after.subkeys) {
    path.push_back(sub.name);
    if (const StoredKey* old = beforeIndex.Find(sub.name))
      DiffKey(*old, sub, path, changes);
    else
      AddWhole(true, sub, path, changes);
    path.pop_back();
  }
  for (const StoredKey& old : before.subkeys) {
    // Subkeys still present were already compared in the loop above; only those missing afterwards
    // are recorded here, as removed.
    if (afterIndex.Find(old.name)) continue;
    path.push_back(old.name);
    AddWhole(false, old, path, changes);
    path.pop_back();
  }
}

// Wraps the data in an unnamed StoredValue so that one formatter serves both change records and
// stored values.
std::string Shown(const ChangedData& data) { return FormatStoredValue({u"", data.type, data.data}); }

}  // namespace

std::vector<RegistryChange> DiffRegistry(const StoredKey& before, const StoredKey& after) {
  std::vector<RegistryChange> changes;
  std::vector<std::u16string> path;
  DiffKey(before, after, path, changes);
  return changes;
}

std::string ChangeKeyText(const RegistryChange& change) {
  std::string text;
  // For example, {"HKEY_LOCAL_MACHINE", "SOFTWARE"} becomes HKEY_LOCAL_MACHINE\SOFTWARE.
  for (const std::u16string& name : change.key) text += (text.empty() ? "" : "\\") + ShownName(name);
  return text;
}

std::vector<std::string> ChangeLines(const std::vector<RegistryChange>& changes) {
  std::vector<std::string> lines;
  lines.reserve(changes.size());
  for (const RegistryChange& change : changes) {
    // No before gives + (appeared), no after gives - (went), and both give ~. KeyChange sets only
    // one side, so a key record is always + or -.
    const char* sign = !change.before ? "+ " : !change.after ? "- " : "~ ";
    std::string line = sign + ChangeKeyText(change);
    if (change.isValue) {
      line += ": " + ValueName(change.value) + " = ";
      if (change.before && change.after)
        line += Shown(*change.before) + " -> " + Shown(*change.after);
      else
        line += Shown(change.before ? *change.before : *change.after);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string FormatStoredValue(const StoredValue& value) {
  // String data is read as UTF-16 and cut at the first NUL, so the terminator and anything after
  // it do not show.
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    std::u16string text = host::text::Utf16FromBytes(value.data.data(), value.data.size());
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    return "\"" + host::text::Utf16ToUtf8Lossy(text) + "\"";
  }
  // A DWORD is shown as a number only when it has exactly 4 bytes, assembled little-endian: bytes
  // 01 00 00 00 give dword:0x00000001. Any other size falls through to hex.
  if (value.type == REG_DWORD && value.data.size() == 4) {
    DWORD number = static_cast<DWORD>(value.data[0]) | (static_cast<DWORD>(value.data[1]) << 8) |
                   (static_cast<DWORD>(value.data[2]) << 16) | (static_cast<DWORD>(value.data[3]) << 24);
    char text[24];
    std::snprintf(text, sizeof text, "dword:0x%08X", number);
    return text;
  }
  // For example, type 3 with the bytes 0a ff gives hex(3):0a,ff, and empty data gives just
  // hex(3):.
  std::string text = "hex(" + std::to_string(value.type) + "):";
  for (size_t i = 0; i < value.data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%s%02x", i ? "," : "", value.data[i]);
    text += byte;
  }
  return text;
}

}  // namespace velmor::tools
