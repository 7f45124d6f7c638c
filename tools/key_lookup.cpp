/*
 * Turns a typed key path into trimmed text and walks a stored registry image along it. Below the
 * root, each step matches names as SameKeyName does, and the reported path uses the names as
 * stored.
 */
#include "tools/key_lookup.h"

#include "platform/host/text/text_unicode.h"
#include "tools/name_text.h"

namespace velmor::tools {

std::string TrimKeyPath(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '\\') trimmed.pop_back();
  return trimmed;
}

std::string KeyPathText(const RootName& root, const std::vector<std::u16string>& names) {
  std::string text = root.longName;
  for (const std::u16string& name : names) text += "\\" + ShownName(name);
  return text;
}

const StoredKey* FindStoredKey(const host::hive::StoredRegistry& registry, const RootName& root,
                               const std::vector<std::u16string>& names, std::string& fullName) {
  const StoredKey* key = nullptr;
  // The top level is matched exactly on the root's long name; if two keys match, the last one
  // wins.
  for (const StoredKey& top : registry.subkeys)
    if (host::text::Utf16ToUtf8Lossy(top.name) == root.longName) key = &top;
  if (!key) return nullptr;
  fullName = root.longName;
  for (const std::u16string& name : names) {
    const StoredKey* child = nullptr;
    for (const StoredKey& sub : key->subkeys)
      if (SameKeyName(sub.name, name)) child = &sub;
    if (!child) return nullptr;
    key = child;
    // fullName takes each key's stored spelling, not the spelling that was typed.
    fullName += "\\" + ShownName(key->name);
  }
  return key;
}

}  // namespace velmor::tools
