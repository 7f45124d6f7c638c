/*
 * Compares two registry trees into RegistryChange records and renders records as lines or JSON.
 * DiffRegistry hands a Differ both roots. Differ walks them together, pushing each subkey's name
 * onto its path before descending and popping it after, and appends to the caller's vector.
 * SubkeyIndex finds a key's counterpart on the other side by name. ChangeKind derives a record's
 * sign from which sides it has, and both formatters build on it.
 */
#include "tools/registry/registry_diff.h"

#include <unordered_map>

#include "platform/host/registry/registry_journal.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/json_text.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_text.h"
#include "tools/registry/reg_value_text.h"

namespace velmor::tools {

namespace {

using host::registry::ChangedData;
using KeyPath = std::vector<std::u16string>;

std::string ValueName(const std::u16string& name) { return name.empty() ? "(default)" : ShownName(name); }

ChangedData Data(const StoredValue& value) { return {value.type, value.data}; }

StoredValue Value(const RegistryChange& change, const ChangedData& data) {
  return {change.value, data.type, data.data};
}

// Empty ChangedData marks each side the key exists on, so a key on both sides compares equal and
// ChangeKind gives it '='. An unset side marks where the key is missing.
RegistryChange KeyChange(const KeyPath& path, bool before, bool after) {
  RegistryChange change;
  change.key = path;
  if (before) change.before = ChangedData{};
  if (after) change.after = ChangedData{};
  return change;
}

// At least one of before and after must be given; the record's name comes from whichever is,
// before first.
RegistryChange ValueChange(const KeyPath& path, const StoredValue* before, const StoredValue* after) {
  RegistryChange change;
  change.key = path;
  change.isValue = true;
  change.value = (before != nullptr ? before : after)->name;
  if (before != nullptr) change.before = Data(*before);
  if (after != nullptr) change.after = Data(*after);
  return change;
}

// The subkeys of a key by upper-cased name: a key can hold tens of thousands (CLSID of a
// Windows SOFTWARE hive), and matching them pairwise would take the square of that.
// A few are looked through in place.
class SubkeyIndex {
 public:
  // Holds a reference to key, which must outlive the index. Above 16 subkeys it maps upper-cased
  // names, and emplace keeps the first of names that upper-case alike. So a key with 20 subkeys
  // answers from the map, and one with 10 compares each name with SameKeyName.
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

  // A key that appeared or went, with its values and its subkeys.
  void Whole(bool appeared, const StoredKey& key) {
    // Pre-order: the key's own record, then its values, then each subkey with its name pushed onto
    // path, so every record names its full key.
    changes.push_back(KeyChange(path, !appeared, appeared));
    for (const StoredValue& value : key.values)
      changes.push_back(ValueChange(path, appeared ? nullptr : &value, appeared ? &value : nullptr));
    for (const StoredKey& sub : key.subkeys) {
      path.push_back(sub.name);
      Whole(appeared, sub);
      path.pop_back();
    }
  }

  void Key(const StoredKey& before, const StoredKey& after) {
    // The snapshot's top has an empty path and stands for no key, so it never gets a record of its
    // own.
    if (withSame && !path.empty()) changes.push_back(KeyChange(path, true, true));
    // A value of before is recorded when it went (now is null, '-'), when its type or data differ
    // ('~'), or with withSame ('='). Values only in after follow as '+'.
    for (const StoredValue& old : before.values) {
      const StoredValue* now = FindValue(after.values, old.name);
      if (!now || now->type != old.type || now->data != old.data || withSame)
        changes.push_back(ValueChange(path, &old, now));
    }
    for (const StoredValue& now : after.values)
      if (!FindValue(before.values, now.name)) changes.push_back(ValueChange(path, nullptr, &now));

    // Subkeys in enumeration order of the later state, then those that went away.
    const SubkeyIndex beforeIndex(before), afterIndex(after);
    // A subkey on both sides is compared recursively, and one only in after is recorded whole as
    // appeared. Subkeys that went are handled by the loop below.
    for (const StoredKey& sub : after.subkeys) {
      path.push_back(sub.name);
      if (const StoredKey* old = beforeIndex.Find(sub.name))
        Key(*old, sub);
      else
        Whole(true, sub);
      path.pop_back();
    }
    for (const StoredKey& old : before.subkeys) {
      if (afterIndex.Find(old.name)) continue;
      path.push_back(old.name);
      Whole(false, old);
      path.pop_back();
    }
  }

 private:
  const bool withSame;
  std::vector<RegistryChange>& changes;
  KeyPath path;  // of the key being compared, the root's name first
};

}  // namespace

std::vector<RegistryChange> DiffRegistry(const StoredKey& before, const StoredKey& after, bool withSame) {
  std::vector<RegistryChange> changes;
  Differ(withSame, changes).Key(before, after);
  return changes;
}

char ChangeKind(const RegistryChange& change) {
  // Only the sides present decide the sign. With both present the data are compared, so a key
  // record with its two empty sides is '='.
  if (!change.before) return '+';
  if (!change.after) return '-';
  return *change.before == *change.after ? '=' : '~';
}

std::string ChangeKeyText(const RegistryChange& change) {
  std::string text;
  // Names are joined by backslashes after the first: SOFTWARE then Classes gives SOFTWARE\Classes,
  // for names ShownName leaves unchanged.
  for (const std::u16string& name : change.key) text += (text.empty() ? "" : "\\") + ShownName(name);
  return text;
}

std::string ChangeLine(const RegistryChange& change) {
  const char kind = ChangeKind(change);
  std::string line = std::string(1, kind) + " " + ChangeKeyText(change);
  if (!change.isValue) return line;
  // The first VALUE is the old data when there is one ('-', '~', '='), else the new. Only '~'
  // appends the new data after the arrow.
  const ChangedData& shown = change.before ? *change.before : *change.after;
  line += ": " + ValueName(change.value) + " = " + FormatStoredValue(Value(change, shown));
  if (kind == '~') line += " -> " + FormatStoredValue(Value(change, *change.after));
  return line;
}

std::vector<std::string> ChangeLines(const std::vector<RegistryChange>& changes) {
  std::vector<std::string> lines;
  lines.reserve(changes.size());
  for (const RegistryChange& change : changes) lines.push_back(ChangeLine(change));
  return lines;
}

std::string ChangeJson(const RegistryChange& change) {
  std::string json = "{\"change\": " + JsonString(std::string(1, ChangeKind(change))) +
                     ", \"key\": " + JsonString(ChangeKeyText(change));
  if (!change.isValue) return json + "}";
  // "type" follows the newer side, so a value that went reports the type it had. "oldType" appears
  // only when both sides exist with different types.
  const ChangedData& now = change.after ? *change.after : *change.before;
  json += ", \"name\": " + JsonString(ShownName(change.value)) + ", \"type\": " + JsonString(TypeName(now.type));
  if (change.before && change.after && change.before->type != change.after->type)
    json += ", \"oldType\": " + JsonString(TypeName(change.before->type));
  if (change.before) json += ", \"old\": " + DataJson(Value(change, *change.before));
  if (change.after) json += ", \"new\": " + DataJson(Value(change, *change.after));
  return json + "}";
}

std::string FormatStoredValue(const StoredValue& value) {
  // Strings as they read, the rest as an export writes it (dword:0000000a, hex(b):...).
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    std::u16string text = host::text::Utf16FromBytes(value.data.data(), value.data.size());
    // Stored strings usually carry a terminating NUL. The text is cut at the first NUL, so
    // anything stored after it is not shown.
    if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
    return "\"" + host::text::Utf16ToUtf8Lossy(text) + "\"";
  }
  return RegDataText(value);
}

}  // namespace velmor::tools
