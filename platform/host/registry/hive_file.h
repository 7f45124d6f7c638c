// The hive file on disk: read whole, replaced whole (a new hive is written beside the old
// one, synced with its folder and renamed over it, so the file is the old hive or the new one
// and never a mixture), opened to be read a key at a time, brought up to date in place behind
// a log as Windows keeps its hives, and locked. Callers that read, change and save hold a
// HiveLock for the whole cycle. Host-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/registry/hive_persistence.h"

namespace velmor::host::hive {

class HiveCommit;
class HiveTree;
class Replacement;
struct FileLocation;
struct HiveSource;

// Reads the hive at `path` whole, its logs applied when it is dirty (`recovery`, optional,
// says what was found). A file that cannot be read, is not a hive, is damaged or holds keys
// that are not ours is refused: false, with `error` naming the file and the reason. Damage
// that does not keep it from being read (ReadHive's `defect`) is noted (TakeHiveDamage).
[[nodiscard]] bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error,
                                HiveRecovery* recovery = nullptr);
// The same for a hive's bytes, taken as they are; `error` says why they are refused. Without
// `defect`, damage that ReadHive can read past is refused too.
[[nodiscard]] bool ParseHive(const unsigned char* bytes, size_t size, StoredRegistry& registry, std::string& error,
                             std::string* defect = nullptr);

// Writes `registry` as a hive at `path`, replacing the file atomically (folders are created).
// Through a symbolic link the file it leads to is replaced, keeping its mode and owner. Keys
// keep the last-write time they carry; those without one get the time of the save.
[[nodiscard]] bool WriteHiveFile(const std::string& path, const StoredRegistry& registry, std::string& error);
// The same for a tree seen through the writer's view (hive_format.h).
[[nodiscard]] bool WriteHiveFile(const std::string& path, const HiveTree& tree, std::string& error);
// The bytes WriteHiveFile writes for `tree` at `path`, laid out but not written.
[[nodiscard]] bool LayOutHive(const std::string& path, const HiveTree& tree, std::vector<unsigned char>& bytes,
                              std::string& error);

// The same for a hive already laid out: `bytes` replace the file at `path` atomically.
[[nodiscard]] bool ReplaceHiveFile(const std::string& path, const unsigned char* bytes, size_t size,
                                   std::string& error);

// $XDG_DATA_HOME/velmor/registry.hiv, else ~/.local/share/velmor/registry.hiv.
std::string DefaultHivePath();

// An advisory lock on the hive at `path`, found as LocateFile finds it (a link another user
// planted in a shared folder is refused), taken on the hive file itself, so that no file is
// ever added beside a hive (a Windows installation's hives included) and every process that
// can open the hive, whoever runs it, is kept apart. Exclusive for a read-modify-write, shared
// for a reader. A hive that does not exist yet is locked through its folder until a writer
// has made it (the folder is created for a writer); a reader of a hive whose folder does not
// exist holds no lock: there is nothing to read. A writer holding the lock removes the
// temporary files of writers that were killed. Blocks until granted, saying once on standard
// error which hive it waits for when that takes more than a second.
class HiveLock {
 public:
  HiveLock() = default;
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock();
  [[nodiscard]] bool Acquire(const std::string& path, bool exclusive, std::string& error);
  void Release();

 private:
  // A whole write of the hive locks the file that takes its place and hands it over here.
  friend bool CommitReplacement(Replacement& replacement, const FileLocation& target, std::string& error);
  void TakeOver(UniqueFd locked, const std::string& key);

  UniqueFd fd;
  bool exclusive = false;
  std::string held;  // what the lock is known by among this process's locks, while it holds one
};

// Puts `replacement`, a new version of the file at `target` already written, in the file's
// place (Replacement::Commit). A lock this process holds on the file moves to the new one with
// it: the new file is locked before it takes the file's place, so no other command finds it
// unlocked.
[[nodiscard]] bool CommitReplacement(Replacement& replacement, const FileLocation& target, std::string& error);

// Opens the hive at `path` to be read a key at a time: the file mapped, its base block and
// root key checked, its logs applied when it is dirty (`opening.recovery` says what was
// found); for a writer (`opening.forChange`), a dirty hive whose logs cannot be applied is
// refused (`opening.refuseStale`), and with `checkWhole` the whole hive is checked, `maxDepth`
// levels below its root.
// False with `error` naming the file and the reason.
[[nodiscard]] bool OpenHiveSource(const std::string& path, HiveSource& source, HiveOpening& opening,
                                  bool checkWhole, size_t maxDepth, std::string& error);

// Why a dirty hive whose logs could not be applied is not written.
std::string StaleRefusal(const HiveRecovery& recovery);

// Brings the hive file at `path`, the file `source` was opened from, up to date with the
// image in place: the changed pages go to a log beside it first (LogName), then into the
// hive, which is marked dirty while they do, so that a write cut short is recovered from the
// log. With `commit` given, the log and the rest of the write are handed to it, to be done
// together with other files (HiveCommit::AddLogged).
[[nodiscard]] bool WriteHiveInPlace(const std::string& path, const std::shared_ptr<HiveSource>& source,
                                    std::string& error, HiveCommit* commit = nullptr);
// NAME.LOG1: the log an in-place write of the hive NAME puts beside it.
std::string LogName(const std::string& hive);
// Where the log of the located hive is written: beside it, and taking its mode and owner.
[[nodiscard]] bool LocateLog(const FileLocation& hive, FileLocation& log, std::string& error);
// Finishes an in-place write of the hive at `path` whose log, entry `sequence` - 1, is in
// place: the hive is marked as being written when it is not yet, then brought up to date from
// its log as a write cut short is, and made whole again.
[[nodiscard]] bool FinishInPlaceWrite(const std::string& path, uint32_t sequence, std::string& error);

}  // namespace velmor::host::hive
