#include "tools/registry/key_lookup.h"

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_walk.h"
#include "tools/registry/name_text.h"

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

const std::string& WalkPaths::Of(const host::registry::WalkedKey& key) {
  paths.resize(key.depth + 1);
  if (key.depth == 0) {
    paths[0] = top;
  } else {
    paths[key.depth] = paths[key.depth - 1];
    AppendRegKeyName(paths[key.depth], key.name);
  }
  return paths[key.depth];
}

LONG OpenKeyPath(const RootName& root, const std::vector<std::u16string>& names, REGSAM access, UniqueKey& key,
                 std::string& fullName) {
  fullName = root.longName;
  // The root itself is opened again, so that the caller owns a handle as for any other key.
  if (names.empty()) return RegOpenKeyExW(root.key, nullptr, 0, access, key.Out());
  HKEY current = root.key;
  for (const std::u16string& name : names) {
    UniqueKey next;
    if (LONG status = RegOpenKeyExW(current, name.c_str(), 0, access, next.Out())) return status;
    key = std::move(next);
    current = key.Get();
    // The name as the registry holds it, which may differ from the one typed in letter case.
    fullName += "\\" + ShownName(host::registry::StoredName(current));
  }
  return ERROR_SUCCESS;
}

}  // namespace velmor::tools
