// Several hive files changed as one change: velmor's own hive and the hives mounted into it
// take a change that spans them (an import under HKCU and a mounted HKLM\NAME) either all or
// not at all, also when the command is killed halfway. Host-only.
//
// Each file alone is changed atomically: a hive of another system by a new file renamed over
// it, velmor's own hive in place behind its log (NAME.LOG1, see WriteHiveInPlace), which a
// write cut short is recovered from. For several, a record beside velmor's hive (its path +
// ".commit") says what is under way:
//   1. the record names each file and the new file that will replace it, or for velmor's
//      own hive the new log that will bring it up to date ("preparing");
//   2. the new files and the log are written beside their targets, under names of their own,
//      and synced;
//   3. the record is replaced by one that says the change is decided ("committed"), with
//      the identity each target had and each new file has: the change is made from here on;
//   4. each new file is renamed over its target; the log is renamed into its place and the
//      hive written from it in place; 5. the record goes.
// A command killed before 3 leaves a record that the next command rolls back (the new files
// and the log are removed, the targets were never touched); one killed after 3 leaves one that
// the next command finishes, bringing velmor's hive up to date from its log as the next load
// would. FinishInterruptedCommit does either, under the hive's lock.
#pragma once

#include <cstdint>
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
  // Adds the hive at `path`, brought up to date in place behind `log`, its log entry
  // `sequence` - 1: once the log is in place beside it (LogName), `apply` writes the hive
  // from it and removes it (false with its error when it cannot).
  void AddLogged(const std::string& path, std::vector<unsigned char> log, uint32_t sequence,
                 std::function<bool(std::string&)> apply, std::function<void()> written = {});

  // Writes every file added: one alone is simply replaced; several go through the record.
  // False with `error` when they could not be; nothing changed on disk then, unless the
  // change was already decided, which `error` then says (the next command finishes it).
  [[nodiscard]] bool Run(std::string& error);

 private:
  struct File {
    std::string path;
    const unsigned char* bytes;
    size_t size;
    std::shared_ptr<const void> keep;
    std::function<void()> written;
    // For a hive written in place: the sequence number of its write, and the write itself,
    // once `bytes` are in place as its log.
    uint32_t sequence = 0;
    std::function<bool(std::string&)> apply;
  };
  [[nodiscard]] bool RunOne(const File& file, std::string& error);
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
[[nodiscard]] bool FinishInterruptedCommit(const std::string& recordPath, const std::string& lockedHive,
                                           std::vector<std::string>& warnings, std::string& error);

// Whether a change is recorded at `recordPath` and waits for FinishInterruptedCommit.
bool CommitPending(const std::string& recordPath);

}  // namespace velmor::host::hive
