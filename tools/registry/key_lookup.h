// Finding a key of the registry by the path a user types ("HKCR\CLSID\{...}").
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_walk.h"
#include "platform/owners.h"
#include "platform/platform.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {

// The path without the backslashes a shell completion or a copied path leaves at its end
// ("HKCR\CLSID\" is HKCR\CLSID).
std::string TrimKeyPath(const std::string& path);

// The key's full name as messages give it, whatever form it was typed in: the root's long
// name, then the names ("HKEY_CLASSES_ROOT\CLSID").
std::string KeyPathText(const RootName& root, const std::vector<std::u16string>& names);

// The full names of the keys a walk over the registry hands over (host::registry::WalkKeys):
// the walk's first key is `top`, every other one its parent's name and its own, as shown.
class WalkPaths {
 public:
  explicit WalkPaths(std::string top) : top(std::move(top)) {}
  // The full name of `key`, the key the walk is at now; good until the next call.
  const std::string& Of(const host::registry::WalkedKey& key);

 private:
  std::string top;
  std::vector<std::string> paths;  // of the keys being walked, by depth
};

// Opens the key at `names` below the root `root` with `access`; `fullName` receives its name
// with every part as the registry holds it ("HKEY_CLASSES_ROOT\CLSID\{...}"). The registry's
// error (ERROR_FILE_NOT_FOUND when it is not there) otherwise.
LONG OpenKeyPath(const RootName& root, const std::vector<std::u16string>& names, REGSAM access, UniqueKey& key,
                 std::string& fullName);

}  // namespace velmor::tools
