#include "tools/offline_registration.h"

#include <cctype>
#include <string_view>

#include "platform/host/modules/module_table.h"
#include "platform/host/registry/registry_store.h"
#include "platform/host/text/text_unicode.h"
#include "tools/key_lookup.h"

namespace velmor::tools {

namespace {

// Where the hive hangs in the platform registry while the module runs. Nothing else is in
// the platform registry then, so the name cannot meet another key.
constexpr char16_t kMountName[] = u"VELMOR_OFFLINE";

HKEY MountParent(bool perUser) { return perUser ? HKEY_USERS : HKEY_LOCAL_MACHINE; }

// The keys of Classes that a 64-bit Windows keeps apart for 32-bit processes, under
// Classes\WOW6432Node; the others (ProgIDs, TypeLib) both views share.
constexpr const char16_t* kWow64Redirected[] = {u"CLSID", u"Interface"};

// Where HKEY_CLASSES_ROOT goes: the machine's Classes, or the user's Software\\Classes.
std::u16string ClassesPath(bool perUser) {
  return std::u16string(kMountName) + (perUser ? u"\\Software\\Classes" : u"\\Classes");
}

bool KeyExists(HKEY parent, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

bool CheckWindowsModulePath(const std::string& path, std::string& why) {
  size_t start = 0;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\') {
    start = 3;
  } else if (path.compare(0, 2, "\\\\") == 0) {
    // \\server\share\file: a server and a share before the file's own name.
    const size_t server = path.find('\\', 2);
    const size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
    if (server == 2 || server == std::string::npos || share == std::string::npos || share == server + 1) {
      why = "a UNC path names a server and a share first (\\\\server\\share\\...\\MODULE.DLL)";
      return false;
    }
    start = share + 1;
  } else {
    why = "not an absolute Windows path (C:\\...\\MODULE.DLL or \\\\server\\share\\...\\MODULE.DLL)";
    return false;
  }
  // GetModuleFileNameA hands it over in a MAX_PATH buffer, terminator included.
  if (path.size() >= 260) {
    why = "longer than a Windows path can be (259 characters)";
    return false;
  }
  if (start >= path.size() || path.back() == '\\') {
    why = "names a folder, not the module's file";
    return false;
  }
  for (size_t i = start; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || std::string_view("<>:\"/|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      why = std::string("holds '") + static_cast<char>(c) + "', which a Windows file name cannot";
      if (c < 0x20) why = "holds a control character, which a Windows file name cannot";
      return false;
    }
    if (c == '\\' && path[i - 1] == '\\') {
      why = "has an empty folder name (\\\\)";
      return false;
    }
  }
  return true;
}

OfflineRegistration::~OfflineRegistration() {
  if (redirected) host::registry::RedirectRoot(HKEY_CLASSES_ROOT, nullptr);
  host::ClearModulePathAliases();
}

bool OfflineRegistration::Begin(const OfflineTarget& target, bool forChange, std::string& error) {
  perUser = target.perUser;
  const HKEY parent = MountParent(perUser);
  if (!session.OpenHiveFile(target.hiveFile, parent, kMountName, forChange, error)) return false;
  const std::u16string classesPath = ClassesPath(perUser);
  HKEY classes = nullptr;
  const LONG status = RegCreateKeyExW(parent, classesPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &classes, nullptr);
  if (status != ERROR_SUCCESS) {
    error = target.hiveFile + ": its Classes key cannot be opened (error " + std::to_string(status) + ")";
    return false;
  }
  redirected = host::registry::RedirectRoot(HKEY_CLASSES_ROOT, classes);
  RegCloseKey(classes);
  if (!redirected) {
    error = target.hiveFile + ": HKEY_CLASSES_ROOT cannot be pointed at its Classes key";
    return false;
  }
  // A hive of a 64-bit Windows (its software key has a WOW6432Node) sees a 32-bit module
  // (what this process loads when it is 32-bit) register as 32-bit regsvr32 does there.
  const std::u16string software = std::u16string(kMountName) + (perUser ? u"\\Software" : u"");
  wow64 = sizeof(void*) == 4 && KeyExists(parent, software + u"\\WOW6432Node");
  for (const char16_t* name : kWow64Redirected) {
    if (!wow64) break;
    HKEY apart = nullptr;
    const std::u16string path = classesPath + u"\\WOW6432Node\\" + name;
    if (RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &apart,
                        nullptr) != ERROR_SUCCESS) {
      error = target.hiveFile + ": its Classes\\WOW6432Node cannot be opened";
      return false;
    }
    const bool set = host::registry::RedirectRootSubkey(HKEY_CLASSES_ROOT, name, apart);
    RegCloseKey(apart);
    if (!set) {
      error = target.hiveFile + ": HKEY_CLASSES_ROOT\\" + host::text::Utf16ToUtf8Lossy(name) +
              " cannot be pointed at Classes\\WOW6432Node";
      return false;
    }
  }
  host::AliasModulePath(target.windowsPath, target.modulePath);
  return true;
}

host::hive::StoredRegistry OfflineRegistration::Snapshot() const {
  // Only Classes: the module reaches the hive through HKEY_CLASSES_ROOT alone, and the rest
  // of a large hive stays unread.
  host::hive::StoredRegistry top;
  HKEY classes = nullptr;
  if (RegOpenKeyExW(MountParent(perUser), ClassesPath(perUser).c_str(), 0, KEY_READ, &classes) != ERROR_SUCCESS)
    return top;
  top.subkeys.push_back(host::registry::SnapshotKey(classes));
  RegCloseKey(classes);
  top.subkeys.back().name =
      perUser ? u"HKEY_CURRENT_USER\\Software\\Classes" : u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
  return top;
}

bool OfflineRegistration::Save(std::string& error) { return session.Save(error); }

}  // namespace velmor::tools
