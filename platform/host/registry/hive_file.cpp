// The hive file on disk: opening it (mapped, its transaction logs applied when Windows had
// not finished writing it), replacing it whole, bringing it up to date in place behind a log,
// and the lock that keeps commands from interleaving their read-modify-write cycles.
//
// A hive path may be a symbolic link; the file it leads to is the hive, so a save replaces
// that file (the link stays a link) and keeps its mode and owner, and the lock is taken on
// it, so that commands reaching one hive by different paths still exclude each other. Links
// are followed only as the kernel follows them in shared folders, and every step after the
// hive is found is taken relative to its folder (hive_location.h).
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/host/registry/hive_commit.h"
#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_log.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/testing.h"
#include "platform/host/text/one_line.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

// The hive's root key, then one key per stored root, then keys as deep as Windows allows.
constexpr size_t kHiveDepth = 1 + registry::kMaxKeyDepth;

std::string Describe(const std::string& path, const std::string& what) { return path + ": " + what; }
std::string Describe(const std::string& path, const std::string& what, int err) {
  return path + ": " + what + " (" + std::strerror(err) + ")";
}

uint64_t FileTimeNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 100 ns ticks since 1601-01-01.
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// The located hive taken as `image`: its pages are read as they are needed.
bool OpenImage(const FileLocation& hive, HiveImage& image, std::string& error) {
  // Not blocking: a path naming a pipe must be refused, not waited on.
  UniqueFd file;
  if (!OpenLocated(hive, O_RDONLY | O_NONBLOCK, file, error)) return false;
  struct stat st;
  if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = Describe(hive.path, "not a registry hive (not a regular file)");
    return false;
  }
  std::string opening;
  if (!image.Open(std::move(file), static_cast<size_t>(st.st_size), opening)) {
    error = Describe(hive.path, opening);
    return false;
  }
  return true;
}

// Locks held by this process, by the file they lock, so that a whole write of a hive hands
// its lock over to the file that takes the hive's place.
std::mutex heldMutex;
std::map<std::string, HiveLock*>& Held() {
  static auto* held = new std::map<std::string, HiveLock*>;
  return *held;
}

// The key a held lock is known by: the hive file, or its name in its folder while it does
// not exist; by identity, so that every path to one hive finds it.
std::string HeldKey(const struct stat& status, const std::string& name = "") {
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + (name.empty() ? "" : "/" + name);
}

// The stored root a hive key stands for, by its name (any case).
const registry::StoredRoot* RootNamed(std::u16string_view name) {
  for (const registry::StoredRoot& root : registry::StoredRoots()) {
    const std::string_view rootName = root.name;
    if (text::SameName(name, std::u16string(rootName.begin(), rootName.end()))) return &root;
  }
  return nullptr;
}

std::u16string Wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

bool ParseHive(const unsigned char* bytes, size_t size, StoredRegistry& registry, std::string& error,
               std::string* defect) {
  registry = StoredRegistry{};
  StoredKey top;
  if (!ReadHive(bytes, size, kHiveDepth, top, error, defect)) {
    error = "not a registry hive, or a damaged one: " + error;
    return false;
  }
  if (!top.values.empty()) {
    error = "not a velmor registry hive (values at its root)";
    return false;
  }
  for (StoredKey& child : top.subkeys) {
    const registry::StoredRoot* root = RootNamed(child.name);
    if (!root) {
      error = "not a velmor registry hive (unknown root key '" + text::Utf16ToUtf8Lossy(child.name) + "')";
      return false;
    }
    child.name = Wide(root->name);
  }
  top.name.clear();
  registry = std::move(top);
  return true;
}

bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error, HiveRecovery* recovery) {
  registry = StoredRegistry{};
  HiveSource source;
  HiveOpening opening;
  if (!OpenHiveSource(path, source, opening, false, kHiveDepth, error)) return false;
  if (recovery) *recovery = opening.recovery;
  std::string reason, defect;
  source.image.LoadAll();
  if (!ParseHive(source.image.data(), source.image.size(), registry, reason, &defect)) {
    error = Describe(path, reason);
    return false;
  }
  if (!defect.empty()) NoteHiveDamage({path, defect, true});
  return true;
}

bool WriteHiveFile(const std::string& path, const StoredRegistry& registry, std::string& error) {
  std::vector<unsigned char> bytes;
  std::string reason;
  if (!WriteHive(registry, FileTimeNow(), kHiveDepth, bytes, reason)) {
    error = Describe(path, "cannot store the registry: " + reason);
    return false;
  }
  return ReplaceHiveFile(path, bytes.data(), bytes.size(), error);
}

bool LayOutHive(const std::string& path, const HiveTree& tree, std::vector<unsigned char>& bytes,
                std::string& error) {
  std::string reason;
  if (!WriteHive(tree, FileTimeNow(), kHiveDepth, bytes, reason)) {
    error = Describe(path, "cannot store the registry: " + reason);
    return false;
  }
  return true;
}

bool WriteHiveFile(const std::string& path, const HiveTree& tree, std::string& error) {
  std::vector<unsigned char> bytes;
  return LayOutHive(path, tree, bytes, error) && ReplaceHiveFile(path, bytes.data(), bytes.size(), error);
}

bool ReplaceHiveFile(const std::string& path, const unsigned char* bytes, size_t size, std::string& error) {
  FileLocation target;
  Replacement replacement;
  return LocateFile(path, true, target, error) && replacement.Write(target, bytes, size, error) &&
         CommitReplacement(replacement, target, error);
}

bool CommitReplacement(Replacement& replacement, const FileLocation& target, std::string& error) {
  // A lock this process holds on the file moves to the new file with it: the new file is
  // locked before it takes the file's place, so no other command finds it unlocked.
  std::lock_guard<std::mutex> guard(heldMutex);
  auto held = Held().end();
  if (target.exists) held = Held().find(HeldKey(target.status));
  struct stat folder;
  if (held == Held().end() && target.folder && fstat(target.folder.Get(), &folder) == 0)
    held = Held().find(HeldKey(folder, target.name));
  const bool handOver =
      held != Held().end() && held->second->exclusive && flock(replacement.File(), LOCK_EX | LOCK_NB) == 0;
  struct stat written;
  UniqueFd locked(handOver ? fcntl(replacement.File(), F_DUPFD_CLOEXEC, 0) : -1);
  const bool known = locked && fstat(locked.Get(), &written) == 0;
  if (!replacement.Commit(error)) return false;
  if (known) held->second->TakeOver(std::move(locked), HeldKey(written));
  return true;
}

std::string DefaultHivePath() {
  std::string data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/";
    }
    data = std::string(home) + "/.local/share";
  }
  return data + "/velmor/registry.hiv";
}

std::string StaleRefusal(const HiveRecovery& recovery) {
  return "Windows had not finished writing this hive, and its transaction logs are missing or unusable (" +
         recovery.looked +
         "): it can be read, but writing it or a copy of it would lose the changes only they hold";
}

bool OpenHiveSource(const std::string& path, HiveSource& source, HiveOpening& opening, bool checkWhole,
                    size_t maxDepth, std::string& error) {
  FileLocation file;
  if (!LocateFile(path, false, file, error)) return false;
  if (!file.exists) {
    error = Describe(path, "cannot read hive", ENOENT);
    return false;
  }
  if (!OpenImage(file, source.image, error)) return false;
  source.image.Load(0, layout::kBaseBlockBytes);
  source.path = path;
  source.salvage = opening.salvage;
  const unsigned char* base = source.image.data();
  // Only a primary hive file has logs to apply; anything else is refused below.
  if (source.image.size() >= layout::kBaseBlockBytes && layout::Get32(base) == layout::kRegfSignature &&
      layout::Get32(base + layout::kBaseMajor) == layout::kMajorVersion &&
      layout::Get32(base + layout::kBaseFileType) == 0)
    RecoverFromLogs(file, source.image, opening.recovery);
  source.recovery = opening.recovery;
  // What the logs gave is written back by the next save, even one with nothing else to write.
  source.unwritten = opening.recovery.recovered;
  const HiveRecovery& recovery = opening.recovery;
  source.stale = recovery.dirty && !recovery.recovered;
  if (source.stale && opening.refuseStale) {
    error = Describe(path, StaleRefusal(recovery));
    return false;
  }
  // A dirty hive no log mends is read as it stands, as the warning says: a wrong checksum no
  // longer stops the reading, but says what else is wrong.
  const unsigned char* now = source.image.data();  // the logs may have moved the image
  const bool badChecksum = recovery.dirty && !recovery.recovered &&
                           source.image.size() >= layout::kBaseBlockBytes &&
                           layout::Get32(now + layout::kBaseChecksum) != layout::BaseChecksum(now);
  if (badChecksum) {
    unsigned char* writable = source.image.Write(0, layout::kBaseBlockBytes);
    layout::Put32(writable + layout::kBaseChecksum, layout::BaseChecksum(writable));
  }
  std::string reason;
  if (!CheckBaseBlock(source.image.data(), source.image.size(), reason)) {
    if (badChecksum)
      reason += " (and its checksum does not match, with no transaction log to mend it: " + recovery.looked + ")";
    const uint32_t binsSize = layout::Get32(source.image.data() + layout::kBaseBinsSize);
    const size_t fileBins =
        (source.image.size() - layout::kBaseBlockBytes) / layout::kBinAlignment * layout::kBinAlignment;
    // A salvaging read takes a truncated hive as far as the file goes.
    if (!opening.salvage || reason.find("truncated") == std::string::npos || fileBins == 0) {
      error = Describe(path, "not a registry hive, or a damaged one: " + reason);
      return false;
    }
    source.Damaged(reason + "; read as far as the file goes (" + ByteReader::Hex(fileBins) + " of " +
                   ByteReader::Hex(binsSize) + " bytes of bins)");
    unsigned char* writable = source.image.Write(0, layout::kBaseBlockBytes);
    layout::Put32(writable + layout::kBaseBinsSize, static_cast<uint32_t>(fileBins));
    layout::Put32(writable + layout::kBaseChecksum, layout::BaseChecksum(writable));
  }
  source.root = layout::Get32(source.image.data() + layout::kBaseRootCell);
  KeyRecord root;
  if (!ReadKeyRecord(source.image.data(), source.image.size(), source.root, false, root, reason,
                     source.Reading())) {
    error = Describe(path, "not a registry hive, or a damaged one: " + reason);
    return false;
  }
  if (checkWhole) {
    source.image.LoadAll();
    uint32_t unused = 0;
    std::string defect;
    if (!CheckHive(source.image.data(), source.image.size(), maxDepth, unused, reason, &defect)) {
      error = Describe(path, "not a registry hive, or a damaged one: " + reason);
      return false;
    }
    // Read on as it stands; it is not written.
    if (!defect.empty()) source.Defect(defect);
    source.checkedWhole = true;
  }
  return true;
}

namespace {

// The step after which the next in-place write stops, for tests (test_hooks::InterruptHiveWrite).
std::atomic<int> interruptAfter{0};

bool Interrupted(int step, std::string& error) {
  if (interruptAfter.load() != step) return false;
  interruptAfter = 0;
  error = "the write was interrupted after step " + std::to_string(step);
  return true;
}

// An in-place write of a hive, planned: the hive open for writing, the sequence number its
// change is written under, and its log, laid out.
struct InPlaceWrite {
  FileLocation hive;
  UniqueFd file;
  uint32_t sequence = 0;
  std::vector<unsigned char> log;
};

bool PlanInPlace(const std::string& path, HiveSource& source, InPlaceWrite& plan, std::string& error) {
  if (!LocateFile(path, false, plan.hive, error)) return false;
  if (!plan.hive.exists) {
    error = Describe(path, "cannot write", ENOENT);
    return false;
  }
  if (!OpenLocated(plan.hive, O_RDWR | O_NONBLOCK, plan.file, error)) return false;
  // Sequence numbers above any the file or a log beside it has held: no old log entry ever
  // applies to what is written here, and the log written here applies only to it.
  unsigned char onDisk[layout::kBaseBlockBytes] = {};
  if (pread(plan.file.Get(), onDisk, sizeof onDisk, 0) != static_cast<ssize_t>(sizeof onDisk)) {
    error = Describe(path, "cannot read", errno ? errno : EIO);
    return false;
  }
  const HiveImage& image = source.image;
  plan.sequence =
      std::max({layout::Get32(onDisk + layout::kBaseSequence1), layout::Get32(onDisk + layout::kBaseSequence2),
                layout::Get32(image.data() + layout::kBaseSequence1), HighestLogSequence(plan.hive),
                source.recovery.highestSequence}) +
      2;
  // What the hive is about to become, entry `sequence` - 1.
  plan.log = LayOutLog(image, plan.sequence - 1);
  return true;
}

// The hive, its log in place, marked as being written, then its pages, then marked whole
// again; the log goes last.
bool ApplyInPlace(const std::string& path, HiveSource& source, const InPlaceWrite& plan, std::string& error) {
  HiveImage& image = source.image;
  const int fd = plan.file.Get();
  auto written = [&](const unsigned char* bytes, size_t size, size_t at) {
    while (size > 0) {
      const ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
      at += static_cast<size_t>(n);
    }
    return true;
  };
  auto failed = [&](const char* what) {
    error = Describe(path, what, errno ? errno : EIO);
    return false;
  };
  const uint32_t sequence = plan.sequence;
  unsigned char* base = image.Write(0, layout::kBaseBlockBytes);
  layout::Put32(base + layout::kBaseSequence1, sequence);
  layout::Put32(base + layout::kBaseSequence2, sequence - 1);
  layout::Put32(base + layout::kBaseChecksum, layout::BaseChecksum(base));
  if (!written(image.data(), layout::kBaseBlockBytes, 0) || fsync(fd) != 0) return failed("cannot write");
  if (Interrupted(2, error)) return false;
  bool pages = true;
  image.ForEachChangedRun([&](size_t from, size_t bytes) {
    if (from < layout::kBaseBlockBytes) {
      if (from + bytes <= layout::kBaseBlockBytes) return;
      bytes -= layout::kBaseBlockBytes - from;
      from = layout::kBaseBlockBytes;
    }
    pages = pages && written(image.data() + from, bytes, from);
  });
  if (!pages || fsync(fd) != 0) return failed("cannot write");
  if (Interrupted(3, error)) return false;
  layout::Put32(base + layout::kBaseSequence2, sequence);
  layout::Put32(base + layout::kBaseChecksum, layout::BaseChecksum(base));
  if (!written(image.data(), layout::kBaseBlockBytes, 0) || fsync(fd) != 0) return failed("cannot write");
  image.ChangesWritten();
  // Whole again: the log has nothing left to give.
  unlinkat(plan.hive.folder.Get(), LogName(plan.hive.name).c_str(), 0);
  return true;
}

}  // namespace

std::string LogName(const std::string& hive) { return hive + ".LOG1"; }

bool LocateLog(const FileLocation& hive, FileLocation& log, std::string& error) {
  if (!LocateBeside(hive, LogName(hive.name), log, error)) return false;
  // The log holds the hive's pages: it takes the hive's mode and owner, as a new version of
  // the hive would.
  log.exists = hive.exists;
  log.status = hive.status;
  return true;
}

bool WriteHiveInPlace(const std::string& path, const std::shared_ptr<HiveSource>& source, std::string& error,
                      HiveCommit* commit) {
  auto plan = std::make_shared<InPlaceWrite>();
  if (!PlanInPlace(path, *source, *plan, error)) return false;
  if (commit) {
    commit->AddLogged(
        path, std::move(plan->log), plan->sequence,
        [path, source, plan](std::string& error) {
          return !Interrupted(1, error) && ApplyInPlace(path, *source, *plan, error);
        },
        [source] { source->unwritten = false; });
    return true;
  }
  // The log first, then the hive.
  FileLocation log;
  Replacement replacement;
  if (!LocateLog(plan->hive, log, error) || !replacement.Write(log, plan->log.data(), plan->log.size(), error) ||
      !replacement.Commit(error) || Interrupted(1, error))
    return false;
  return ApplyInPlace(path, *source, *plan, error);
}

bool FinishInPlaceWrite(const std::string& path, uint32_t sequence, std::string& error) {
  FileLocation hive;
  UniqueFd file;
  if (!LocateFile(path, false, hive, error) || !OpenLocated(hive, O_RDWR | O_NONBLOCK, file, error)) return false;
  unsigned char base[layout::kBaseBlockBytes];
  if (pread(file.Get(), base, sizeof base, 0) != static_cast<ssize_t>(sizeof base) ||
      layout::Get32(base) != layout::kRegfSignature) {
    error = Describe(path, "not a registry hive, or a damaged one");
    return false;
  }
  // Not yet marked as being written: marked now, so that its log, entry `sequence` - 1,
  // applies to it.
  if (layout::Get32(base + layout::kBaseSequence1) < sequence) {
    layout::Put32(base + layout::kBaseSequence1, sequence);
    layout::Put32(base + layout::kBaseSequence2, sequence - 1);
    layout::Put32(base + layout::kBaseChecksum, layout::BaseChecksum(base));
    if (pwrite(file.Get(), base, sizeof base, 0) != static_cast<ssize_t>(sizeof base) || fsync(file.Get()) != 0) {
      error = Describe(path, "cannot write", errno ? errno : EIO);
      return false;
    }
  }
  // Read with its log applied, as any command reads it, and written whole again in place.
  auto source = std::make_shared<HiveSource>();
  HiveOpening opening;
  opening.refuseStale = true;
  if (!OpenHiveSource(path, *source, opening, false, kHiveDepth, error)) return false;
  return !source->unwritten || WriteHiveInPlace(path, source, error);
}

namespace {

// Takes `operation` on `fd`. Another command holding the hive is usually done at once; one
// that is not is named after a second, so that a user whose command seems stuck knows what
// it waits for.
bool WaitForLock(int fd, int operation, const std::string& path, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = Describe(path, "cannot lock", errno);
      return false;
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string line =
      text::OneLine("velmor: waiting for " + path + ", which another command is using") + "\n";
  std::fputs(line.c_str(), stderr);
  while (flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    error = Describe(path, "cannot lock", errno);
    return false;
  }
  return true;
}

}  // namespace

HiveLock::~HiveLock() { Release(); }

void HiveLock::Release() {
  if (!held.empty()) {
    std::lock_guard<std::mutex> guard(heldMutex);
    Held().erase(held);
    held.clear();
  }
  fd.Reset();  // closing drops the lock
}

void HiveLock::TakeOver(UniqueFd locked, const std::string& hive) {
  // Called with the table of held locks locked.
  Held().erase(held);
  fd = std::move(locked);
  held = hive;
  Held()[held] = this;
}

bool HiveLock::Acquire(const std::string& path, bool exclusive, std::string& error) {
  Release();
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  FileLocation hive;
  bool onFolder = false;
  UniqueFd opened;
  struct stat st;
  for (;;) {
    // Found again each time round: while this waited, a writer may have put a new hive in
    // the place of the one locked, or made the hive whose folder was locked.
    if (!LocateFile(path, exclusive, hive, error)) return false;
    // A reader of a hive whose folder does not exist has nothing to read and nothing to wait
    // for; it makes nothing (the fresh registry it reads is in memory alone).
    if (!hive.folder) {
      if (!exclusive) return true;
      error = Describe(hive.path, "cannot create folder", ENOENT);
      return false;
    }
    // The hive itself; while it does not exist, its folder, which a writer making it holds.
    onFolder = !hive.exists;
    opened.Reset();
    if (onFolder)
      opened.Reset(fcntl(hive.folder.Get(), F_DUPFD_CLOEXEC, 0));
    else if (!OpenLocated(hive, O_RDONLY | O_NONBLOCK, opened, error))
      return false;
    if (!opened || fstat(opened.Get(), &st) != 0) {
      error = Describe(path, "cannot lock its folder", errno);
      return false;
    }
    if (!onFolder && !S_ISREG(st.st_mode)) {
      error = Describe(path, "not a registry hive (not a regular file)");
      return false;
    }
    const std::string key = onFolder ? HeldKey(st, hive.name) : HeldKey(st);
    {
      // A second lock on one file from one process would wait for itself.
      std::lock_guard<std::mutex> guard(heldMutex);
      if (Held().count(key) != 0) {
        error = Describe(path, "already in use by this command");
        return false;
      }
    }
    if (!WaitForLock(opened.Get(), operation, path, error)) return false;
    // Still what the folder holds under the hive's name?
    struct stat now;
    const bool gone = fstatat(hive.folder.Get(), hive.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0;
    const bool current =
        onFolder ? gone && errno == ENOENT : !gone && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    if (!current) continue;
    fd = std::move(opened);
    this->exclusive = exclusive;
    std::lock_guard<std::mutex> guard(heldMutex);
    held = key;
    Held()[held] = this;
    break;
  }
  // No other writer can be running now: a temporary file beside the hive, or beside its log,
  // is a killed one's.
  if (exclusive) {
    RemoveStaleTemporaries(hive);
    FileLocation log;
    std::string ignored;
    if (LocateLog(hive, log, ignored)) RemoveStaleTemporaries(log);
  }
  return true;
}

}  // namespace velmor::host::hive

namespace velmor::host::test_hooks {

void InterruptHiveWrite(int step) { hive::interruptAfter = step; }

}  // namespace velmor::host::test_hooks
