#include "tools/registration/offline_registration.h"

#include <cctype>
#include <string_view>

#include "platform/host/modules/module_table.h"
#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_redirects.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/text/text_unicode.h"
#include "platform/owners.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {

namespace {

// Where the hive hangs in the platform registry while the module runs. Nothing else is in
// the platform registry then, so the name cannot meet another key.
constexpr char16_t kMountName[] = u"VELMOR_OFFLINE";

HKEY MountParent(bool perUser) { return perUser ? HKEY_USERS : HKEY_LOCAL_MACHINE; }

// The keys of Classes that a 64-bit Windows keeps apart for 32-bit processes, under its
// WOW6432Node; the others (ProgIDs, TypeLib) both views share.
constexpr const char16_t* kWow64Redirected[] = {u"CLSID", u"Interface"};

// Where HKEY_CLASSES_ROOT goes, below the mounted hive: the machine's Classes, or the root of
// a user's classes hive.
std::u16string ClassesPath(bool perUser) { return std::u16string(kMountName) + (perUser ? u"" : u"\\Classes"); }

bool KeyExists(HKEY parent, const std::u16string& path) {
  UniqueKey key;
  return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS;
}

// Whether the mounted hive is of the kind the option asks for (see offline_registration.h
// for how the kinds are told apart); false with `error` naming the option to give it to.
bool CheckHiveKind(HKEY parent, const std::string& hive, bool perUser, std::string& error) {
  const std::u16string root = kMountName;
  auto has = [&](const char16_t* name) { return KeyExists(parent, root + u"\\" + name); };
  if (has(u"Software"))
    error =
        hive + " is a user's NTUSER.DAT (it has Software at its root); " +
        (perUser ? std::string("a user's classes are in its UsrClass.dat (AppData\\Local\\Microsoft\\Windows\\"
                               "UsrClass.dat in the profile): give that to --offline-user")
                 : std::string("a registration for every user goes into the machine's SOFTWARE hive "
                               "(Windows\\System32\\config\\SOFTWARE), one for this user into its UsrClass.dat "
                               "with --offline-user"));
  else if (perUser && (has(u"Classes") || has(u"Microsoft")))
    error = hive +
            " is a machine's SOFTWARE hive (it has Classes or Microsoft at its root): give it to "
            "--offline-software";
  else if (!perUser && !has(u"Classes") && !has(u"Microsoft") && (has(u"CLSID") || has(u"Interface")))
    error = hive + " is a user's classes hive, UsrClass.dat (it has CLSID at its root): give it to --offline-user";
  else
    return true;
  return false;
}

// Whether the mounted hive is of a 64-bit Windows, which keeps 32-bit programs' keys apart: a
// machine hive with WOW6432Node at its root or in Classes, a user's classes hive with
// WOW6432Node at its root.
bool OfA64BitWindows(HKEY parent, bool perUser) {
  const std::u16string root = kMountName;
  return KeyExists(parent, root + u"\\WOW6432Node") ||
         (!perUser && KeyExists(parent, root + u"\\Classes\\WOW6432Node"));
}

}  // namespace

bool CheckWindowsModulePath(const std::string& path, std::string& error) {
  size_t start = 0;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\') {
    start = 3;
  } else if (path.compare(0, 2, "\\\\") == 0) {
    // \\server\share\file: a server and a share before the file's own name.
    const size_t server = path.find('\\', 2);
    const size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
    if (server == 2 || server == std::string::npos || share == std::string::npos || share == server + 1) {
      error = "a UNC path names a server and a share first (\\\\server\\share\\...\\MODULE.DLL)";
      return false;
    }
    start = share + 1;
  } else {
    error = "not an absolute Windows path (C:\\...\\MODULE.DLL or \\\\server\\share\\...\\MODULE.DLL)";
    return false;
  }
  // GetModuleFileNameA hands it over in a MAX_PATH buffer, terminator included.
  if (path.size() >= 260) {
    error = "longer than a Windows path can be (259 characters)";
    return false;
  }
  if (start >= path.size() || path.back() == '\\') {
    error = "names a folder, not the module's file";
    return false;
  }
  for (size_t i = start; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || std::string_view("<>:\"/|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      error = std::string("holds '") + static_cast<char>(c) + "', which a Windows file name cannot";
      if (c < 0x20) error = "holds a control character, which a Windows file name cannot";
      return false;
    }
    if (c == '\\' && path[i - 1] == '\\') {
      error = "has an empty folder name (\\\\)";
      return false;
    }
  }
  return true;
}

OfflineRegistration::~OfflineRegistration() {
  if (redirected) host::registry::RedirectRoot(HKEY_CLASSES_ROOT, nullptr);
  host::ClearModulePathAliases();
}

bool OfflineRegistration::Container(const std::u16string& path, UniqueKey& key) {
  // A level at a time, so that every key made is known and can be taken away again.
  const HKEY parent = MountParent(perUser);
  for (size_t end = path.find(u'\\');; end = path.find(u'\\', end + 1)) {
    const std::u16string level = path.substr(0, end);
    DWORD disposition = 0;
    if (RegCreateKeyExW(parent, level.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        key.Out(), &disposition) != ERROR_SUCCESS)
      return false;
    if (disposition == REG_CREATED_NEW_KEY) made.push_back(level);
    if (end == std::u16string::npos) return true;
  }
}

bool OfflineRegistration::Begin(const OfflineTarget& target, bool forChange, std::string& error) {
  perUser = target.perUser;
  const HKEY parent = MountParent(perUser);
  if (!session.OpenHiveFile(target.hiveFile, parent, kMountName, forChange, error)) return false;
  if (!CheckHiveKind(parent, target.hiveFile, perUser, error)) return false;
  // The module runs in a process of its own bitness (velmor hands one of the other bitness to
  // its sibling): a 32-bit one's keys go where that Windows keeps them apart, an x64 one's to
  // the classes themselves, the native view.
  const bool wow64 = sizeof(void*) == 4 && OfA64BitWindows(parent, perUser);
  // What the module changes is recorded from here, the keys made for it to write into included.
  host::registry::RecordChanges();
  const std::u16string classesPath = ClassesPath(perUser);
  UniqueKey classes;
  if (!Container(classesPath, classes)) {
    error = target.hiveFile + ": its classes key cannot be opened";
    return false;
  }
  redirected = host::registry::RedirectRoot(HKEY_CLASSES_ROOT, classes.Get());
  classes.Reset();
  if (!redirected) {
    error = target.hiveFile + ": HKEY_CLASSES_ROOT cannot be pointed at its classes";
    return false;
  }
  for (const char16_t* name : kWow64Redirected) {
    if (!wow64) break;
    UniqueKey apart;
    if (!Container(classesPath + u"\\WOW6432Node\\" + name, apart)) {
      error = target.hiveFile + ": its WOW6432Node cannot be opened";
      return false;
    }
    if (!host::registry::RedirectRootSubkey(HKEY_CLASSES_ROOT, name, apart.Get())) {
      error = target.hiveFile + ": HKEY_CLASSES_ROOT\\" + host::text::Utf16ToUtf8Lossy(name) +
              " cannot be pointed at WOW6432Node";
      return false;
    }
  }
  host::AliasModulePath(target.windowsPath, target.modulePath);
  return true;
}

std::vector<host::registry::RegistryChange> OfflineRegistration::Changes() {
  // The keys made for the module and left empty go again, innermost first.
  const HKEY parent = MountParent(perUser);
  for (size_t i = made.size(); i-- > 0;) {
    UniqueKey key;
    if (RegOpenKeyExW(parent, made[i].c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) continue;
    DWORD subkeys = 0, values = 0;
    const LONG status = RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                         nullptr, nullptr, nullptr, nullptr);
    key.Reset();
    if (status == ERROR_SUCCESS && subkeys == 0 && values == 0) RegDeleteKeyW(parent, made[i].c_str());
  }
  made.clear();
  // The hive's keys named as that Windows names them: its root is HKEY_LOCAL_MACHINE\SOFTWARE,
  // or HKEY_CURRENT_USER\Software\Classes. What the module wrote elsewhere (velmor's own
  // registry) keeps its name.
  const std::u16string mountParent = perUser ? u"HKEY_USERS" : u"HKEY_LOCAL_MACHINE";
  const std::vector<std::u16string> shown =
      perUser ? std::vector<std::u16string>{u"HKEY_CURRENT_USER", u"Software", u"Classes"}
              : std::vector<std::u16string>{u"HKEY_LOCAL_MACHINE", u"SOFTWARE"};
  std::vector<host::registry::RegistryChange> changes = host::registry::RecordedChanges();
  for (host::registry::RegistryChange& change : changes) {
    if (change.key.size() < 2 || change.key[0] != mountParent || !SameKeyName(change.key[1], kMountName)) continue;
    change.key.erase(change.key.begin(), change.key.begin() + 2);
    change.key.insert(change.key.begin(), shown.begin(), shown.end());
  }
  return changes;
}

bool OfflineRegistration::Save(std::string& error) { return session.Save(error); }

}  // namespace velmor::tools
