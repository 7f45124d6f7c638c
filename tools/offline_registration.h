// Registering a module into the registry of an offline Windows installation: the machine's
// SOFTWARE hive (a registration for every user, under its Classes) or a user's NTUSER.DAT
// (for that user, under Software\Classes). The module's own DllRegisterServer runs here with
// HKEY_CLASSES_ROOT standing for that Classes key and the module answering to the Windows
// path it will have on that machine, so every path it writes names the file there.
#pragma once

#include <string>

#include "platform/host/registry/hive_store.h"
#include "tools/registry_session.h"

namespace velmor::tools {

struct OfflineTarget {
  std::string hiveFile;     // the SOFTWARE hive or NTUSER.DAT
  bool perUser = false;     // NTUSER.DAT: Software\Classes instead of Classes
  std::string windowsPath;  // where the module will live: C:\...\X.DLL or \\server\share\...
  std::string modulePath;   // the module here
};

// True when `path` is an absolute Windows path to a file (a drive letter and a backslash, or
// a UNC path \\server\share\...) that Windows can hold; otherwise false with `why`.
bool CheckWindowsModulePath(const std::string& path, std::string& why);

class OfflineRegistration {
 public:
  OfflineRegistration() = default;
  OfflineRegistration(const OfflineRegistration&) = delete;
  OfflineRegistration& operator=(const OfflineRegistration&) = delete;
  // Puts HKEY_CLASSES_ROOT and the module's path back as they were.
  ~OfflineRegistration();

  // Mounts the hive (locked exclusively when `forChange`), points HKEY_CLASSES_ROOT at its
  // Classes key (made when missing) and aliases the module's Windows path to its file here.
  // In a 32-bit process, a hive of a 64-bit Windows (one with a WOW6432Node) gets CLSID and
  // Interface under Classes\WOW6432Node, as 32-bit regsvr32 writes them there.
  // False with `error` when the hive cannot be locked or mounted.
  bool Begin(const OfflineTarget& target, bool forChange, std::string& error);
  // The hive's Classes key under the name Windows shows it by
  // (HKEY_LOCAL_MACHINE\SOFTWARE\Classes, or HKEY_CURRENT_USER\Software\Classes), as the only key
  // below an unnamed top: for comparing before and after.
  host::hive::StoredRegistry Snapshot() const;
  // Writes the hive back into its file.
  bool Save(std::string& error);
  // Whether CLSID and Interface go to Classes\WOW6432Node: a 32-bit module registered into a
  // hive of a 64-bit Windows.
  bool Wow64() const { return wow64; }

 private:
  RegistrySession session;
  bool perUser = false;
  bool redirected = false;
  bool wow64 = false;
};

}  // namespace velmor::tools
