// Registering a module into the registry of an offline Windows installation: the machine's
// SOFTWARE hive (a registration for every user, under its Classes) or a user's classes hive,
// UsrClass.dat (for that user only: the hive Windows mounts as HKEY_CURRENT_USER\Software\Classes,
// so the classes go at its root). The module's own DllRegisterServer runs here with
// HKEY_CLASSES_ROOT standing for those classes and the module answering to the Windows path
// it will have on that machine, so every path it writes names the file there.
//
// Which hive is which is told from what its root holds, as Windows fills it: a user's
// NTUSER.DAT has Software (with the user's settings) at its root; a machine's SOFTWARE hive
// has Classes or Microsoft there; a user's classes hive has the classes themselves (CLSID,
// Interface, file types) and neither. A hive given for the other kind is refused, naming the
// one to give. Since Windows 2000 no Windows keeps a user's classes in NTUSER.DAT.
//
// A hive is of a 64-bit Windows when it keeps apart the keys of 32-bit programs: a machine
// hive with WOW6432Node at its root or in Classes, a user's classes hive with WOW6432Node at its
// root. A 32-bit module's CLSID and Interface keys then go under that WOW6432Node (Classes\WOW6432Node
// of a machine hive, WOW6432Node of a classes hive), as that Windows' 32-bit regsvr32 writes them;
// an x64 module's go to the classes themselves, as its 64-bit regsvr32 writes them.
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/owners.h"
#include "tools/registry/registry_session.h"

namespace velmor::tools {

struct OfflineTarget {
  std::string hiveFile;     // the SOFTWARE hive or UsrClass.dat
  bool perUser = false;     // UsrClass.dat: the classes at its root, for one user
  std::string windowsPath;  // where the module will live: C:\...\X.DLL or \\server\share\...
  std::string modulePath;   // the module here
};

// True when `path` is an absolute Windows path to a file (a drive letter and a backslash, or
// a UNC path \\server\share\...) that Windows can hold; otherwise false with `error`.
[[nodiscard]] bool CheckWindowsModulePath(const std::string& path, std::string& error);

class OfflineRegistration {
 public:
  OfflineRegistration() = default;
  OfflineRegistration(const OfflineRegistration&) = delete;
  OfflineRegistration& operator=(const OfflineRegistration&) = delete;
  // Puts HKEY_CLASSES_ROOT and the module's path back as they were.
  ~OfflineRegistration();

  // Mounts the hive (locked exclusively when `forChange`), refuses one of the other kind,
  // points HKEY_CLASSES_ROOT at its classes (made when missing) and aliases the module's
  // Windows path to its file here. In a 32-bit process, a hive of a 64-bit Windows gets CLSID
  // and Interface under its WOW6432Node. From here on the changes made are recorded. False
  // with `error` (and `usage` when the hive is of the other kind) when it cannot be done.
  [[nodiscard]] bool Begin(const OfflineTarget& target, bool forChange, std::string& error);
  // What opening the hive found about its transaction logs (RecoveryNote).
  const std::vector<std::string>& Notes() const { return session.Notes(); }
  // The changes made since Begin, each key named as that Windows shows it
  // (HKEY_LOCAL_MACHINE\SOFTWARE\Classes\..., HKEY_CURRENT_USER\Software\Classes\...). The keys
  // Begin made to point HKEY_CLASSES_ROOT at and that were left empty are taken away first.
  std::vector<host::registry::RegistryChange> Changes();
  // Writes the hive back into its file.
  [[nodiscard]] bool Save(std::string& error);

 private:
  // Opens `path` (below the mounted hive) for HKEY_CLASSES_ROOT to stand for, making what is
  // missing and remembering what it made.
  bool Container(const std::u16string& path, UniqueKey& key);

  RegistrySession session;
  bool perUser = false;
  bool redirected = false;
  std::vector<std::u16string> made;  // keys Begin made, outermost first
};

}  // namespace velmor::tools
