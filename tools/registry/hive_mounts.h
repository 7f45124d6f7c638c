// Hive files of other systems (a Windows SOFTWARE hive, a user's NTUSER.DAT) mounted as keys
// of velmor's registry, as reg.exe's "load" does: the table of mounts that `velmor reg load`
// remembers beside velmor's own hive, and the naming rules the commands share.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmor::tools {

// One remembered mount: the hive file `file` appears as `name` directly under `parent`
// (HKEY_LOCAL_MACHINE or HKEY_USERS).
struct HiveMount {
  HKEY parent = nullptr;
  std::u16string name;
  std::string file;  // absolute
};

// "HKEY_LOCAL_MACHINE\NAME": the key a mount appears as.
std::string MountKeyText(const HiveMount& mount);

// The mount table of the hive at `hivePath`: `hivePath` + ".mounts", one mount a line,
// "HKEY_LOCAL_MACHINE\NAME<tab>/path/to/file", the path with its control characters and
// backslashes as \xHH (so that a newline or a tab in it cannot start a mount of its own).
std::string MountTablePath(const std::string& hivePath);
// Reads the table; a missing file is an empty table. A line that is not a mount is left out
// of `mounts` and described in `damaged` ("FILE:LINE: damaged mount table ..."), for a
// warning: one bad line must not keep every command from the registry. False with `error`
// only when the table cannot be read at all.
[[nodiscard]] bool ReadMountTable(const std::string& hivePath, std::vector<HiveMount>& mounts,
                                  std::vector<std::string>& damaged, std::string& error);
// Replaces the table atomically (a new file renamed over the old one); an empty table
// removes the file. Damaged lines of the table on disk are kept as they are, for whoever
// repairs them.
[[nodiscard]] bool WriteMountTable(const std::string& hivePath, const std::vector<HiveMount>& mounts,
                                   std::string& error);

// A key path as `reg load` takes it ("HKLM\NAME", "HKEY_USERS\NAME"): false with `error`
// unless it names one key directly under HKEY_LOCAL_MACHINE or HKEY_USERS, its name free of
// control characters.
[[nodiscard]] bool ParseMountKey(const std::string& given, HKEY& parent, std::u16string& name, std::string& error);

// The key under HKEY_LOCAL_MACHINE that `--hive FILE` shows the file as: its file name up to
// the first '.', so that Windows' own hives appear where Windows shows them (SOFTWARE as
// HKEY_LOCAL_MACHINE\SOFTWARE, SYSTEM as HKEY_LOCAL_MACHINE\SYSTEM, NTUSER.DAT as
// HKEY_LOCAL_MACHINE\NTUSER).
std::u16string HiveFileKeyName(const std::string& file);

}  // namespace velmor::tools
