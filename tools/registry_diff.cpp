#include "tools/registry_diff.h"

#include <unordered_map>

#include "platform/host/text/text_unicode.h"
#include "tools/json_text.h"
#include "tools/name_text.h"
#include "tools/reg_text.h"
#include "tools/reg_value_text.h"

namespace velmor::tools {

namespace {

std::string ValueName(const StoredValue& value) {
  return value.name.empty() ? "(default)" : ShownName(value.name);
}

std::string Join(const std::string& parent, const std::u16string& name) {
  std::string utf8 = ShownName(name);
  return parent.empty() ? utf8 : parent + "\\" + utf8;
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

class Differ {
 public:
  Differ(bool withSame, std::vector<RegistryChange>& changes) : withSame(withSame), changes(changes) {}

  void Whole(char kind, const StoredKey& key, const std::string& path) {
    changes.push_back({kind, path, {}, {}});
    for (const StoredValue& value : key.values)
      changes.push_back({kind, path, kind == '-' ? std::optional(value) : std::nullopt,
                         kind == '+' ? std::optional(value) : std::nullopt});
    for (const StoredKey& sub : key.subkeys) Whole(kind, sub, Join(path, sub.name));
  }

  void Key(const StoredKey& before, const StoredKey& after, const std::string& path) {
    if (withSame && !path.empty()) changes.push_back({'=', path, {}, {}});
    for (const StoredValue& old : before.values) {
      const StoredValue* now = FindValue(after, old.name);
      if (!now)
        changes.push_back({'-', path, old, std::nullopt});
      else if (now->type != old.type || now->data != old.data)
        changes.push_back({'~', path, old, *now});
      else if (withSame)
        changes.push_back({'=', path, old, *now});
    }
    for (const StoredValue& now : after.values)
      if (!FindValue(before, now.name)) changes.push_back({'+', path, std::nullopt, now});

    // Subkeys in enumeration order of the later state, then those that went away.
    const SubkeyIndex beforeIndex(before), afterIndex(after);
    for (const StoredKey& sub : after.subkeys) {
      const StoredKey* old = beforeIndex.Find(sub.name);
      if (old)
        Key(*old, sub, Join(path, sub.name));
      else
        Whole('+', sub, Join(path, sub.name));
    }
    for (const StoredKey& old : before.subkeys)
      if (!afterIndex.Find(old.name)) Whole('-', old, Join(path, old.name));
  }

 private:
  const bool withSame;
  std::vector<RegistryChange>& changes;
};

}  // namespace

std::vector<RegistryChange> DiffRegistryChanges(const StoredKey& before, const StoredKey& after, bool withSame) {
  std::vector<RegistryChange> changes;
  Differ(withSame, changes).Key(before, after, "");
  return changes;
}

std::vector<std::string> DiffRegistry(const StoredKey& before, const StoredKey& after) {
  std::vector<std::string> lines;
  for (const RegistryChange& change : DiffRegistryChanges(before, after)) lines.push_back(ChangeLine(change));
  return lines;
}

std::string ChangeLine(const RegistryChange& change) {
  std::string line = std::string(1, change.kind) + " " + change.key;
  if (!change.IsValue()) return line;
  const StoredValue& shown = change.before ? *change.before : *change.after;
  line += ": " + ValueName(shown) + " = " + FormatStoredValue(shown);
  if (change.kind == '~') line += " -> " + FormatStoredValue(*change.after);
  return line;
}

std::string ChangeJson(const RegistryChange& change) {
  std::string json =
      "{\"change\": " + JsonString(std::string(1, change.kind)) + ", \"key\": " + JsonString(change.key);
  if (!change.IsValue()) return json + "}";
  const StoredValue& now = change.after ? *change.after : *change.before;
  json += ", \"name\": " + JsonString(ShownName(now.name)) + ", \"type\": " + JsonString(TypeName(now.type));
  if (change.before && change.after && change.before->type != change.after->type)
    json += ", \"oldType\": " + JsonString(TypeName(change.before->type));
  if (change.before) json += ", \"old\": " + DataJson(*change.before);
  if (change.after) json += ", \"new\": " + DataJson(*change.after);
  return json + "}";
}

std::string FormatStoredValue(const StoredValue& value) {
  // Strings as they read, the rest as an export writes it (dword:0000000a, hex(b):...).
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    std::u16string text = host::text::Utf16FromBytes(value.data.data(), value.data.size());
    if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
    return "\"" + host::text::Utf16ToUtf8Lossy(text) + "\"";
  }
  return RegDataText(value);
}

}  // namespace velmor::tools
