// Several hive files replaced as one change: velmor's own hive and the hives mounted into it
// take a change that spans them (an import under HKCU and a mounted HKLM\NAME) either all or
// not at all, also when the command is killed halfway. Host-only.
//
// Each file alone is replaced atomically (a new file renamed over it). For several, a
// record beside velmor's hive (its path + ".commit") says what is under way:
//   1. the record names each file and the new file that will replace it ("preparing");
//   2. the new files are written beside their targets and synced;
//   3. the record is replaced by one that says the change is decided ("committed"), with
//      the identity each target had and each new file has: the change is made from here on;
//   4. each new file is renamed over its target; 5. the record goes.
// A command killed before 3 leaves a record that the next command rolls back (the new files
// are removed, the targets were never touched); one killed after 3 leaves one that the next
// command finishes. FinishInterruptedCommit does either, under the hive's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::host::hive {

class HiveCommit {
 public:
  explicit HiveCommit(std::string recordPath) : recordPath_(std::move(recordPath)) {}
  HiveCommit(const HiveCommit&) = delete;
  HiveCommit& operator=(const HiveCommit&) = delete;

  // Adds the new contents of the file at `path`. `keep` holds whatever owns the bytes until
  // the commit is done; `written` runs once they are in the file.
  void Add(const std::string& path, const unsigned char* bytes, size_t size, std::shared_ptr<const void> keep,
           std::function<void()> written = {});
  // The same for bytes the commit takes over.
  void Add(const std::string& path, std::vector<unsigned char> bytes, std::function<void()> written = {});

  // Writes every file added: one alone is simply replaced; several go through the record.
  // False with `error` when they could not be; nothing changed on disk then, unless the
  // change was already decided, which `error` then says (the next command finishes it).
  bool Run(std::string& error);

 private:
  struct File {
    std::string path;
    const unsigned char* bytes;
    size_t size;
    std::shared_ptr<const void> keep;
    std::function<void()> written;
  };
  std::string recordPath_;
  std::vector<File> files_;
};

// Rolls back or finishes the change a killed command left recorded at `recordPath`, if any,
// and removes what a command killed while writing the record left. The caller holds the lock
// of `lockedHive` (velmor's hive), exclusively when a change is pending; the other files the
// record names are locked here while they are replaced. A file changed since the record was
// made (another command wrote it through another route) is not overwritten: `warnings` says
// so. False with `error` when the record is there but cannot be dealt with (no right to
// replace the files).
bool FinishInterruptedCommit(const std::string& recordPath, const std::string& lockedHive,
                             std::vector<std::string>& warnings, std::string& error);

// Whether a change is recorded at `recordPath` and waits for FinishInterruptedCommit.
bool CommitPending(const std::string& recordPath);

}  // namespace velmor::host::hive
