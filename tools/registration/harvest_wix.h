// A harvested registration as WiX source: one Component holding the module's file and a
// Registry row for every key and value the module's DllRegisterServer wrote, in the form
// wixl (msitools) builds into a Windows Installer package. The installer then writes,
// repairs, rolls back and removes those rows itself, and never runs the module's code.
#pragma once

#include <string>

#include "tools/registration/harvest_registration.h"

namespace velmor::tools {

struct WixComponent {
  std::string id;             // the Component's Id and its File's: the rows name the file [#id]
  std::string directoryId;    // the Directory it is installed into: its folder is [directoryId]
  std::string fileName;       // the installed file's name
  std::string source;         // the file on this machine, which the package carries, as given
  std::string installedPath;  // the Windows path the module answered to while it was harvested, in a
                              // folder whose name nothing else the module writes holds
};

// Whether `id` can name a Component, File or Directory: a letter or '_', then letters,
// digits, '_' and '.', 72 characters at most.
bool IsInstallerIdentifier(const std::string& id);
// `name` made into such an identifier: other characters become '_', and a name that does not
// start with a letter or '_' gets one in front.
std::string InstallerIdentifier(const std::string& name);

// The fragment's text: the installed path (in any letter case) written as [#id], its folder
// as [directoryId], everything else as literal formatted text. Keys the module made are key
// rows (Name "*": made on install, removed with everything below them on uninstall), except
// the containers every server shares (CLSID, Interface, TypeLib, ...), which are only the
// place of the module's own keys. False with `error` for what the rows cannot carry: a value
// of a type other than REG_SZ and REG_DWORD, a string with a zero inside, the module's path
// in a form that names no installed file, or text that XML cannot hold.
[[nodiscard]] bool WixFragment(const Harvest& harvest, const WixComponent& component, std::string& text,
                               std::string& error);

}  // namespace velmor::tools
