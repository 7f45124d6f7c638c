#include "platform/host/registry/hive_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/testing.h"
#include "platform/host/text/one_line.h"

namespace velmor::host::hive {
namespace {

constexpr const char kHeader[] = "velmor hive commit 1";
constexpr const char kPreparing[] = "preparing";
constexpr const char kCommitted[] = "committed";
constexpr const char kPendingSuffix[] = ".pending";

void (*commitProbe)(const char* step) = nullptr;

// Where a test may stop the process, to see what the next command makes of it.
void Probe(const char* step) {
  if (commitProbe != nullptr) commitProbe(step);
}

std::string Describe(const std::string& path, const std::string& what, int err) {
  return path + ": " + what + " (" + std::strerror(err) + ")";
}

// The absolute path of an open folder, as the kernel knows it: the record must name the
// files the same way from any working folder, and with the links on the way resolved.
std::string FolderPath(int folder) {
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  std::vector<char> path(4096);
  const ssize_t n = readlink(self.c_str(), path.data(), path.size());
  return n > 0 && static_cast<size_t>(n) < path.size() ? std::string(path.data(), static_cast<size_t>(n))
                                                       : std::string();
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string IdentityText(const std::optional<FileIdentity>& identity) {
  if (!identity) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%llu:%llu:%llu:%llu", identity->device, identity->inode, identity->size,
                identity->modified);
  return text;
}

bool ParseIdentity(const std::string& text, std::optional<FileIdentity>& identity) {
  identity.reset();
  if (text == "-") return true;
  FileIdentity parsed;
  char end = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu:%llu:%llu%c", &parsed.device, &parsed.inode, &parsed.size,
                  &parsed.modified, &end) != 4)
    return false;
  identity = parsed;
  return true;
}

bool ParseSequence(const std::string& text, uint32_t& sequence) {
  sequence = 0;
  if (text == "-") return true;
  char end = 0;
  unsigned long parsed = 0;
  if (std::sscanf(text.c_str(), "%lu%c", &parsed, &end) != 1 || parsed == 0 || parsed > 0xFFFFFFFFul) return false;
  sequence = static_cast<uint32_t>(parsed);
  return true;
}

// The first sequence number of the hive at `name` in `folder`; 0 when it cannot be read.
uint32_t HiveSequence(int folder, const std::string& name) {
  const UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return 0;
  unsigned char base[layout::kBaseSequence1 + 4] = {};
  const bool read = pread(file.Get(), base, sizeof base, 0) == static_cast<ssize_t>(sizeof base);
  return read && layout::Get32(base) == layout::kRegfSignature ? layout::Get32(base + layout::kBaseSequence1) : 0;
}

// One file of a change as the record names it.
struct Entry {
  std::string folder;   // absolute
  std::string name;     // the file's name in it
  std::string pending;  // the new file's name in it, or the new log's for a hive written in place
  std::optional<FileIdentity> before, after;
  uint32_t sequence = 0;  // a hive written in place: its write's sequence number; 0 otherwise
};

// Whether the file is the version the record names (none: no file).
bool Matches(const FileLocation& file, const std::optional<FileIdentity>& recorded) {
  if (!file.exists || !recorded) return file.exists == recorded.has_value();
  return IdentityOf(file.status) == *recorded;
}

std::string RecordText(const char* state, const std::vector<Entry>& entries) {
  std::string text = std::string(kHeader) + "\n" + state + "\n";
  for (const Entry& entry : entries)
    text += text::EscapeField(entry.folder) + "\t" + text::EscapeField(entry.name) + "\t" +
            text::EscapeField(entry.pending) + "\t" + IdentityText(entry.before) + "\t" +
            IdentityText(entry.after) + "\t" + (entry.sequence ? std::to_string(entry.sequence) : "-") + "\n";
  return text;
}

bool ParseRecord(const std::string& text, std::string& state, std::vector<Entry>& entries) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // written whole, so always ended
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kHeader || (lines[1] != kPreparing && lines[1] != kCommitted)) return false;
  state = lines[1];
  entries.clear();
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = lines[i].find('\t', start);
      fields.push_back(lines[i].substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    Entry entry;
    if (fields.size() != 6 || !ParseIdentity(fields[3], entry.before) || !ParseIdentity(fields[4], entry.after) ||
        !ParseSequence(fields[5], entry.sequence))
      return false;
    entry.folder = text::UnescapeField(fields[0]);
    entry.name = text::UnescapeField(fields[1]);
    entry.pending = text::UnescapeField(fields[2]);
    // Names inside their folder only: a record must not send us anywhere else.
    for (const std::string* name : {&entry.name, &entry.pending})
      if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") return false;
    if (entry.folder.empty() || entry.folder[0] != '/') return false;
    entries.push_back(std::move(entry));
  }
  return true;
}

// The record replaced whole, so that a killed command leaves the old one or the new one.
// Only the decision must be on the disk before any hive is replaced; a "preparing" record
// lost with the machine leaves unfinished new files behind, never a wrong hive.
bool WriteRecord(const std::string& path, const char* state, const std::vector<Entry>& entries,
                 std::string& error) {
  const std::string text = RecordText(state, entries);
  FileLocation record;
  Replacement replacement(state == kCommitted ? Replacement::Sync::kDurable : Replacement::Sync::kSkip);
  return LocateFile(path, true, record, error) &&
         replacement.Write(record, reinterpret_cast<const unsigned char*>(text.data()), text.size(), error) &&
         replacement.Commit(error);
}

// The record goes once every hive is replaced; one that outlives a crash of the machine
// finds every hive already in its new version, and the next command just removes it.
bool RemoveRecord(const std::string& path, std::string& error) {
  FileLocation record;
  if (!LocateFile(path, false, record, error)) return false;
  if (!record.exists) return true;
  if (unlinkat(record.folder.Get(), record.name.c_str(), 0) != 0) {
    error = Describe(record.path, "cannot remove", errno);
    return false;
  }
  return true;
}

}  // namespace

void HiveCommit::Add(const std::string& path, const unsigned char* bytes, size_t size,
                     std::shared_ptr<const void> keep, std::function<void()> written) {
  files_.push_back(File{path, bytes, size, std::move(keep), std::move(written), 0, nullptr});
}

void HiveCommit::Add(const std::string& path, std::vector<unsigned char> bytes, std::function<void()> written) {
  auto owned = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
  const unsigned char* data = owned->data();
  const size_t size = owned->size();
  Add(path, data, size, std::move(owned), std::move(written));
}

void HiveCommit::AddLogged(const std::string& path, std::vector<unsigned char> log, uint32_t sequence,
                           std::function<bool(std::string&)> apply, std::function<void()> written) {
  Add(path, std::move(log), std::move(written));
  files_.back().sequence = sequence;
  files_.back().apply = std::move(apply);
}

bool HiveCommit::RunOne(const File& file, std::string& error) {
  if (!file.apply) return ReplaceHiveFile(file.path, file.bytes, file.size, error);
  FileLocation hive, log;
  Replacement replacement;
  return LocateFile(file.path, false, hive, error) && LocateLog(hive, log, error) &&
         replacement.Write(log, file.bytes, file.size, error) && replacement.Commit(error) && file.apply(error);
}

bool HiveCommit::Run(std::string& error) {
  if (files_.empty()) return true;
  if (files_.size() == 1) {
    const File& file = files_[0];
    if (!RunOne(file, error)) return false;
    if (file.written) file.written();
    return true;
  }
  struct Planned {
    FileLocation target;
    FileLocation written;  // where the new file goes: the target, or a hive's log
    Replacement replacement;
  };
  std::vector<std::unique_ptr<Planned>> plan;
  std::vector<Entry> entries;
  for (const File& file : files_) {
    auto planned = std::make_unique<Planned>();
    if (!LocateFile(file.path, !file.apply, planned->target, error)) return false;
    if (file.apply && !LocateLog(planned->target, planned->written, error)) return false;
    Entry entry;
    entry.folder = FolderPath(planned->target.folder ? planned->target.folder.Get() : -1);
    if (entry.folder.empty()) {
      error = Describe(file.path, "cannot tell the folder's path", errno ? errno : EINVAL);
      return false;
    }
    entry.name = planned->target.name;
    entry.pending = TemporaryName(file.apply ? LogName(entry.name) : entry.name) + kPendingSuffix;
    entry.sequence = file.sequence;
    if (planned->target.exists) entry.before = IdentityOf(planned->target.status);
    entries.push_back(std::move(entry));
    plan.push_back(std::move(planned));
  }
  if (!WriteRecord(recordPath_, kPreparing, entries, error)) return false;
  Probe("prepared");
  // Until the record says the change is decided, a failure undoes everything: the new
  // files are removed as their owners go, then the record.
  std::string ignored;
  for (size_t i = 0; i < files_.size(); ++i) {
    const FileLocation& written = files_[i].apply ? plan[i]->written : plan[i]->target;
    if (!plan[i]->replacement.Write(written, files_[i].bytes, files_[i].size, error, entries[i].pending)) {
      plan.clear();
      RemoveRecord(recordPath_, ignored);
      return false;
    }
    entries[i].after = plan[i]->replacement.Identity();
  }
  Probe("written");
  if (!WriteRecord(recordPath_, kCommitted, entries, error)) {
    plan.clear();
    RemoveRecord(recordPath_, ignored);
    return false;
  }
  Probe("committed");
  for (auto& planned : plan) planned->replacement.Keep();
  for (size_t i = 0; i < plan.size(); ++i) {
    const bool put = files_[i].apply ? plan[i]->replacement.Commit(error) && files_[i].apply(error)
                                     : CommitReplacement(plan[i]->replacement, plan[i]->target, error);
    if (!put) {
      error += "; the change is recorded in " + recordPath_ + " and the next command finishes it";
      return false;
    }
    Probe("replaced");
  }
  if (!RemoveRecord(recordPath_, error)) return false;
  Probe("done");
  for (const File& file : files_)
    if (file.written) file.written();
  return true;
}

bool CommitPending(const std::string& recordPath) {
  FileLocation record;
  std::string ignored;
  return LocateFile(recordPath, false, record, ignored) && record.exists;
}

namespace {

// A record that cannot be read is not ours to act on: it is kept for whoever looks into it,
// out of the way of every command.
bool SetRecordAside(const FileLocation& record, std::vector<std::string>& warnings, std::string& error) {
  const std::string aside = record.name + ".damaged";
  if (renameat(record.folder.Get(), record.name.c_str(), record.folder.Get(), aside.c_str()) != 0) {
    error = Describe(record.path, "damaged record of an interrupted change; cannot set it aside", errno);
    return false;
  }
  warnings.push_back(record.path + ": damaged record of an interrupted change, set aside as " + aside +
                     "; the hives it names were left as they are");
  return true;
}

// The hive the caller has locked already: a second lock on it from this process would wait
// for the first.
struct HeldHive {
  bool Locate(const std::string& path, std::string& error) {
    if (!LocateFile(path, false, location, error)) return false;
    if (location.folder && fstat(location.folder.Get(), &folder) != 0) location.folder.Reset();
    return true;
  }
  bool Is(const FileLocation& target) const {
    struct stat targetFolder {};
    return location.folder && target.folder && fstat(target.folder.Get(), &targetFolder) == 0 &&
           targetFolder.st_dev == folder.st_dev && targetFolder.st_ino == folder.st_ino &&
           target.name == location.name;
  }
  FileLocation location;
  struct stat folder {};
};

void WarnNotApplied(const std::string& path, std::vector<std::string>& warnings) {
  warnings.push_back(path +
                     ": changed since an interrupted command prepared its part of a change to it; "
                     "that part was not applied");
}

// A hive written in place: its log put in place if it is not yet, and the hive brought up to
// date from it, as a write of it cut short is. A hive its write has reached already is
// finished however far the write got.
bool FinishInPlace(const Entry& entry, const FileLocation& target, const std::string& path, bool pendingOurs,
                   std::vector<std::string>& warnings, std::string& error) {
  const std::string log = LogName(entry.name);
  const bool reached = target.exists && HiveSequence(target.folder.Get(), entry.name) >= entry.sequence;
  if (!reached && pendingOurs && Matches(target, entry.before) &&
      (renameat(target.folder.Get(), entry.pending.c_str(), target.folder.Get(), log.c_str()) != 0 ||
       !SyncFolder(target.folder.Get()))) {
    error = Describe(path, "cannot finish the change an interrupted command began", errno);
    return false;
  }
  struct stat logStatus;
  const bool logOurs = fstatat(target.folder.Get(), log.c_str(), &logStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(logStatus.st_mode) && IdentityOf(logStatus) == entry.after;
  if (logOurs && (reached || Matches(target, entry.before)))
    return FinishInPlaceWrite(path, entry.sequence, error);
  if (!reached) WarnNotApplied(path, warnings);
  return true;
}

// One hive of the record, locked: a committed change finished (the new file put in place, or
// the in-place write completed), a prepared one dropped, and what was left beside it removed.
bool FinishEntry(const Entry& entry, const FileLocation& target, const std::string& path, bool committed,
                 std::vector<std::string>& warnings, std::string& error) {
  struct stat pendingStatus;
  const bool pendingThere = target.folder && fstatat(target.folder.Get(), entry.pending.c_str(), &pendingStatus,
                                                     AT_SYMLINK_NOFOLLOW) == 0;
  const bool pendingOurs =
      pendingThere && S_ISREG(pendingStatus.st_mode) && IdentityOf(pendingStatus) == entry.after;
  if (committed && entry.sequence != 0) {
    if (!FinishInPlace(entry, target, path, pendingOurs, warnings, error)) return false;
  } else if (committed) {
    if (Matches(target, entry.after)) return true;  // replaced before the command was stopped
    if (pendingOurs && Matches(target, entry.before)) {
      if (renameat(target.folder.Get(), entry.pending.c_str(), target.folder.Get(), entry.name.c_str()) != 0 ||
          !SyncFolder(target.folder.Get())) {
        error = Describe(path, "cannot finish the change an interrupted command began", errno);
        return false;
      }
      return true;
    }
    WarnNotApplied(path, warnings);
  }
  if (pendingThere) unlinkat(target.folder.Get(), entry.pending.c_str(), 0);
  return true;
}

}  // namespace

bool FinishInterruptedCommit(const std::string& recordPath, const std::string& lockedHive,
                             std::vector<std::string>& warnings, std::string& error) {
  FileLocation record;
  if (!LocateFile(recordPath, false, record, error)) return false;
  // A writer of the record killed halfway left its temporary file.
  RemoveStaleTemporaries(record);
  if (!record.exists) return true;
  std::string text, state;
  bool exists = false;
  if (!ReadLocatedFile(recordPath, text, exists, error)) return false;
  if (!exists) return true;
  std::vector<Entry> entries;
  if (!ParseRecord(text, state, entries)) return SetRecordAside(record, warnings, error);
  HeldHive held;
  if (!held.Locate(lockedHive, error)) return false;
  std::vector<std::unique_ptr<HiveLock>> locks;
  for (const Entry& entry : entries) {
    const std::string path = Joined(entry.folder, entry.name);
    FileLocation target;
    if (!LocateFile(path, false, target, error)) return false;
    if (!held.Is(target)) {
      auto lock = std::make_unique<HiveLock>();
      // Located again under the lock: the file may have been replaced while we waited.
      if (!lock->Acquire(path, true, error) || !LocateFile(path, false, target, error)) return false;
      locks.push_back(std::move(lock));
    }
    if (!FinishEntry(entry, target, path, state == kCommitted, warnings, error)) return false;
  }
  return RemoveRecord(recordPath, error);
}

}  // namespace velmor::host::hive

namespace velmor::host::test_hooks {

void SetCommitProbe(void (*probe)(const char* step)) { hive::commitProbe = probe; }

}  // namespace velmor::host::test_hooks
