// The host registry's home on disk: a Windows registry hive file (REGF) whose root holds one
// key per stored root (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, ...). Host-only; the velmor
// command and tests use it, the server never does.
//
// Files are replaced whole: a save writes a new hive beside the old one, syncs it and its
// folder and renames it over the old one, so a reader sees the old hive or the new one and
// never a mixture. Callers that read, change and save hold a HiveLock for the whole cycle.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/registry/registry_store.h"

namespace velmor::host::hive {

using registry::StoredKey;

// The whole registry as one tree: the top key has no name and one subkey per stored root,
// named as StoredRoots() names it.
using StoredRegistry = StoredKey;

// Reads the hive at `path`. A file that cannot be read, is not a hive, is damaged or holds
// keys that are not ours is refused: false, with `error` naming the file and the reason.
// Damage that does not keep it from being read (ReadHive's `defect`) is noted for
// TakeHiveDefects.
bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error);
// The same for a hive's bytes; `reason` says why they are refused. Without `defect`, damage
// that ReadHive can read past is refused too.
bool ParseHive(const unsigned char* bytes, size_t size, StoredRegistry& registry, std::string& reason,
               std::string* defect = nullptr);

// Damage found in the hives read, loaded or mounted since the last call that does not keep
// them from being read but makes them unfit to write back (see ReadHive's `defect`), one line
// each: "FILE: STRUCTURE at 0xOFFSET: PROBLEM". A hive so damaged is read as it is and never
// written: a save of it is refused.
std::vector<std::string> TakeHiveDefects();
void NoteHiveDefect(const std::string& path, const std::string& defect);

// Writes `registry` as a hive at `path`, replacing the file atomically (folders are created).
// Through a symbolic link the file it leads to is replaced, keeping its mode and owner. Keys
// keep the last-write time they carry; those without one get the time of the save.
bool WriteHiveFile(const std::string& path, const StoredRegistry& registry, std::string& error);
// The same for a tree seen through the writer's view (hive_format.h).
class HiveTree;
bool WriteHiveFile(const std::string& path, const HiveTree& tree, std::string& error);
// The bytes WriteHiveFile writes for `tree` at `path`, laid out but not written.
bool LayOutHive(const std::string& path, const HiveTree& tree, std::vector<unsigned char>& bytes,
                std::string& error);

// A hive file's bytes in memory. Growing it leaves the new bytes unset (whoever grows it
// writes them), so that a large hive is read from its file without first being zeroed.
template <typename T>
struct UnsetOnGrowth : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetOnGrowth<U>;
  };
  UnsetOnGrowth() = default;
  template <typename U>
  UnsetOnGrowth(const UnsetOnGrowth<U>&) {}
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(at)) U;
    else
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using HiveBytes = std::vector<unsigned char, UnsetOnGrowth<unsigned char>>;

// The same for a hive already laid out: `bytes` replace the file at `path` atomically.
bool ReplaceHiveFile(const std::string& path, const unsigned char* bytes, size_t size, std::string& error);
// The whole file at `path`, unchecked; a file that cannot be read gives false and `error`.
bool ReadHiveBytes(const std::string& path, HiveBytes& bytes, std::string& error);

// The platform registry as a tree, and back. Roots absent from `registry` are emptied.
StoredRegistry SnapshotRegistry();
void RestoreRegistry(const StoredRegistry& registry);

// Loads the platform registry from the hive at `path`; a missing file gives the fresh
// registry. Saves the platform registry to `path`.
bool LoadRegistry(const std::string& path, std::string& error);
// The registry the hive at `path` holds, as SnapshotRegistry would give it after
// LoadRegistry (every stored root, in that order), without loading it: for readers that
// only print it.
bool ReadRegistry(const std::string& path, StoredRegistry& registry, std::string& error);
// With `commit` given, the hive's new bytes are handed to it, to be written together with
// other files, instead of being written here.
class HiveCommit;
bool SaveRegistry(const std::string& path, std::string& error, HiveCommit* commit = nullptr);

// $XDG_DATA_HOME/velmor/registry.hiv, else ~/.local/share/velmor/registry.hiv.
std::string DefaultHivePath();

// An advisory lock on the hive at `path`, taken on the hive file's path (symbolic links
// followed) + ".lock"; a lock file that is itself a symbolic link is refused. Exclusive for a
// read-modify-write (the lock file and its folder are created if need be; temporary files of
// writers that were killed are removed once it is held), shared for a reader. A reader of a
// hive whose folder does not exist holds no lock: there is nothing to read, and reading must
// not leave files behind. Blocks until granted, saying once on standard error which hive it
// waits for when that takes more than a second.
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

}  // namespace velmor::host::hive
