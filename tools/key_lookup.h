// Finding a key of the registry by the path a user types ("HKCR\CLSID\{...}").
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/hive_store.h"
#include "tools/reg_text.h"

namespace velmor::tools {

// The path without the backslashes a shell completion or a copied path leaves at its end
// ("HKCR\CLSID\" is HKCR\CLSID).
std::string TrimKeyPath(const std::string& path);

// The key's full name as messages give it, whatever form it was typed in: the root's long
// name, then the names ("HKEY_CLASSES_ROOT\CLSID").
std::string KeyPathText(const RootName& root, const std::vector<std::u16string>& names);

// The key at `names` below the root `root` in a whole-registry snapshot, or null. `fullName`
// receives its name as stored ("HKEY_CLASSES_ROOT\CLSID").
const StoredKey* FindStoredKey(const host::hive::StoredRegistry& registry, const RootName& root,
                               const std::vector<std::u16string>& names, std::string& fullName);

}  // namespace velmor::tools
