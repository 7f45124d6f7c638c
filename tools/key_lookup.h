// Finding a key of the registry by the path a user types ("HKCR\CLSID\{...}").
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/reg_text.h"

namespace velmor::tools {

// The path without the backslashes a shell completion or a copied path leaves at its end
// ("HKCR\CLSID\" is HKCR\CLSID).
std::string TrimKeyPath(const std::string& path);

// An open key of the registry, closed when it goes.
class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey();
  HKEY Get() const { return key; }

 private:
  friend LONG OpenKeyPath(const RootName& root, const std::vector<std::u16string>& names, REGSAM access,
                          OpenKey& key, std::string& fullName);
  HKEY key = nullptr;
};

// Opens the key at `names` below the root `root` with `access`; `fullName` receives its name
// with every part as the registry holds it ("HKEY_CLASSES_ROOT\CLSID\{...}"). The registry's
// error (ERROR_FILE_NOT_FOUND when it is not there) otherwise.
LONG OpenKeyPath(const RootName& root, const std::vector<std::u16string>& names, REGSAM access, OpenKey& key,
                 std::string& fullName);

}  // namespace velmor::tools
