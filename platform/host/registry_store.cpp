// The registry's contents as plain data: a deep copy of a root for saving, and putting a
// saved copy back in place, so that keys that stay keep their open handles.
#include "platform/host/registry_store.h"

#include "platform/host/registry_tree.h"
#include "platform/host/text_codepage.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::registry {
namespace {

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The tree keeps text in the active code page; the stored form is what the wide functions see.
std::vector<BYTE> WideData(DWORD type, const std::vector<BYTE>& data) {
  if (!IsStringType(type)) return data;
  std::u16string wide = text::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<BYTE> bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

std::vector<BYTE> AnsiData(DWORD type, const std::vector<BYTE>& data) {
  if (!IsStringType(type) || data.size() % 2 != 0) return data;
  std::string ansi = text::Utf16ToAnsi(text::Utf16FromBytes(data.data(), data.size()));
  return std::vector<BYTE>(ansi.begin(), ansi.end());
}

StoredKey Copy(const Key& key) {
  StoredKey stored;
  stored.name = text::AnsiToUtf16(key.name);
  stored.lastWriteTime = key.lastWriteTime;
  stored.values.reserve(key.values.size());
  for (const Value& value : key.values)
    stored.values.push_back({text::AnsiToUtf16(value.name), value.type, WideData(value.type, value.data)});
  stored.subkeys.reserve(key.children.size());
  for (const auto& [folded, child] : key.children) stored.subkeys.push_back(Copy(*child));
  return stored;
}

// Makes `key` hold exactly `content`: children with the same name (ignoring case) are kept
// and refilled, the others deleted or created.
void Merge(Key& key, const StoredKey& content) {
  key.values.clear();
  for (const StoredValue& stored : content.values) {
    std::string name = text::Utf16ToAnsi(stored.name);
    std::string folded = text::FoldName(name);
    Value* existing = nullptr;
    for (Value& value : key.values)
      if (value.folded == folded) existing = &value;
    if (existing == nullptr) {
      key.values.push_back({name, folded, stored.type, {}});
      existing = &key.values.back();
    }
    existing->type = stored.type;
    existing->data = AnsiData(stored.type, stored.data);
  }

  std::map<std::string, KeyRef> children;
  for (const StoredKey& stored : content.subkeys) {
    std::string name = text::Utf16ToAnsi(stored.name);
    std::string folded = text::FoldName(name);
    KeyRef child;
    auto found = key.children.find(folded);
    if (found != key.children.end()) {
      child = found->second;
      key.children.erase(found);
    } else if (auto again = children.find(folded); again != children.end()) {
      child = again->second;  // the same name twice in the content: the later one wins
    } else {
      child = std::make_shared<Key>();
      child->parent = &key;
    }
    child->name = name;
    Merge(*child, stored);
    children[folded] = child;
  }
  for (auto& [folded, gone] : key.children) MarkDeletedTree(*gone);
  key.children = std::move(children);
  ++key.childrenVersion;
  key.lastWriteTime = content.lastWriteTime != 0 ? content.lastWriteTime : CurrentFileTime();
}

}  // namespace

const std::vector<StoredRoot>& StoredRoots() {
  static const std::vector<StoredRoot> roots = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
  };
  return roots;
}

StoredKey Snapshot(HKEY root) {
  EnsurePopulated();
  int index = StoredRootIndex(root);
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (index < 0 || state.roots[index]->pseudo) return {};
  StoredKey copy = Copy(*state.roots[index]);
  copy.name.clear();
  return copy;
}

void Restore(HKEY root, const StoredKey& content) {
  int index = StoredRootIndex(root);
  RegistryState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (index < 0 || state.roots[index]->pseudo) return;
    Merge(*state.roots[index], content);
    state.roots[index]->name.clear();
  }
  // What was restored is the registry now; the fresh content is not added on top of it.
  MarkPopulated();
}

}  // namespace velmor::host::registry
