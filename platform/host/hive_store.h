// The host registry's home on disk: a Windows registry hive file (REGF) whose root holds one
// key per stored root (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, ...). Host-only; the velmor
// command and tests use it, the server never does.
//
// Files are replaced whole: a save writes a new hive beside the old one, syncs it and its
// folder and renames it over the old one, so a reader sees the old hive or the new one and
// never a mixture. Callers that read, change and save hold a HiveLock for the whole cycle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/registry_store.h"

namespace velmor::host::hive {

using registry::StoredKey;

// The whole registry as one tree: the top key has no name and one subkey per stored root,
// named as StoredRoots() names it.
using StoredRegistry = StoredKey;

// Reads the hive at `path`. A file that cannot be read, is not a hive, is damaged or holds
// keys that are not ours is refused: false, with `error` naming the file and the reason.
bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error);

// Writes `registry` as a hive at `path`, replacing the file atomically (folders are created).
bool WriteHiveFile(const std::string& path, const StoredRegistry& registry, std::string& error);

// The platform registry as a tree, and back. Roots absent from `registry` are emptied.
StoredRegistry SnapshotRegistry();
void RestoreRegistry(const StoredRegistry& registry);

// Loads the platform registry from the hive at `path`; a missing file gives the fresh
// registry. Saves the platform registry to `path`.
bool LoadRegistry(const std::string& path, std::string& error);
bool SaveRegistry(const std::string& path, std::string& error);

// $XDG_DATA_HOME/velmor/registry.hiv, else ~/.local/share/velmor/registry.hiv.
std::string DefaultHivePath();

// An advisory lock on the hive at `path`, taken on `path` + ".lock". Exclusive for a
// read-modify-write (the lock file and its folder are created if need be), shared for a
// reader. A reader of a hive whose folder does not exist holds no lock: there is nothing to
// read, and reading must not leave files behind. Blocks until granted.
class HiveLock {
 public:
  HiveLock() = default;
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock();
  bool Acquire(const std::string& path, bool exclusive, std::string& error);
  void Release();

 private:
  int fd = -1;
};

// Text of the registry is in code page 1252; hive files and the outside world use Unicode.
// Every byte of 1252 has its own code point (the five unassigned bytes map to C1 controls),
// so bytes survive a trip through Unicode unchanged.
char16_t Cp1252ToUnicode(unsigned char byte);
// False when the code point has no byte in 1252.
bool UnicodeToCp1252(char32_t codePoint, unsigned char& byte);
std::string Cp1252ToUtf8(std::string_view text);
// False (and `text` unspecified) for invalid UTF-8 or a character that 1252 lacks.
bool Utf8ToCp1252(std::string_view utf8, std::string& text);

// One code point as UTF-8, and one decoded from UTF-8 at `i` (advanced past it; false for a
// malformed sequence, an overlong form or a surrogate).
void AppendUtf8(std::string& out, char32_t codePoint);
bool NextUtf8(std::string_view utf8, size_t& i, char32_t& codePoint);

// String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as the registry keeps it for the wide
// functions, UTF-16LE, from and to the 1252 bytes the 8-bit functions were given. Hive files
// and regedit's hex(t): text hold the wide form. Other types pass unchanged, and so does
// wide data of an odd length, which no conversion could give back exactly.
std::vector<BYTE> WideStringData(DWORD type, const std::vector<BYTE>& data);
std::vector<BYTE> NarrowStringData(DWORD type, const std::vector<BYTE>& wide);

}  // namespace velmor::host::hive
