// The hive file on disk: opening it (mapped, its transaction logs applied when Windows had
// not finished writing it), replacing it whole, bringing it up to date in place behind a log,
// and the lock that keeps commands from interleaving their read-modify-write cycles.
//
// A hive path may be a symbolic link; the file it leads to is the hive, so a save replaces
// that file (the link stays a link) and keeps its mode and owner, and the lock is taken on
// it, so that commands reaching one hive by different paths still exclude each other.
#include <dirent.h>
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

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_log.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/hive_store.h"
#include "platform/host/testing.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

// The hive's root key, then one key per stored root, then keys as deep as Windows allows.
constexpr size_t kHiveDepth = 1 + kMaxKeyDepth;

// A new hive's permissions; an existing hive keeps its own.
constexpr mode_t kNewHiveMode = 0644;

std::string Describe(const std::string& path, const std::string& what) { return path + ": " + what; }
std::string Describe(const std::string& path, const std::string& what, int err) {
  return path + ": " + what + " (" + std::strerror(err) + ")";
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The file a hive path leads to: symbolic links followed, even one that leads nowhere yet
// (the save creates its target). A loop is left for the file calls to report.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return current;
    target.resize(static_cast<size_t>(n));
    current = target[0] == '/' ? target : ParentOf(current) + "/" + target;
  }
  return current;
}

bool MakeFolders(const std::string& folder, std::string& error) {
  // Walks down from the first folder that exists; no recursion on the path's depth.
  std::vector<std::string> missing;
  std::string at = folder;
  struct stat st;
  while (stat(at.c_str(), &st) != 0) {
    missing.push_back(at);
    std::string parent = ParentOf(at);
    if (parent == at) break;
    at = parent;
  }
  if (missing.empty() || at != missing.back()) {
    if (!S_ISDIR(st.st_mode)) {
      error = Describe(at, "not a folder");
      return false;
    }
  }
  for (size_t i = missing.size(); i-- > 0;) {
    if (mkdir(missing[i].c_str(), 0755) != 0 && errno != EEXIST) {
      error = Describe(missing[i], "cannot create folder", errno);
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

uint64_t FileTimeNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 100 ns ticks since 1601-01-01.
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// Saves write ".<hive name>.XXXXXX" beside the hive and rename it over the hive; one left
// behind belongs to a writer that was killed.
std::string TemporaryPrefix(const std::string& hive) { return "." + BaseOf(hive) + "."; }

void RemoveStaleTemporaries(const std::string& hive) {
  const std::string folder = ParentOf(hive);
  const std::string prefix = TemporaryPrefix(hive);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find('/', prefix.size()) == std::string::npos)
      unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
}

// The hive file taken as `image`: its pages are read as they are needed.
bool OpenImage(const std::string& path, HiveImage& image, std::string& error) {
  // Not blocking: a path naming a pipe must be refused, not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = Describe(path, "cannot read hive", errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = Describe(path, "not a registry hive (not a regular file)");
    return false;
  }
  std::string why;
  if (!image.Open(fd, static_cast<size_t>(st.st_size), why)) {
    error = Describe(path, why);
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

// The key a held lock is known by: the hive file, or its folder while it does not exist.
std::string HeldKey(const std::string& hive, bool onFolder) { return onFolder ? ParentOf(hive) + "/" : hive; }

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

bool ParseHive(const unsigned char* bytes, size_t size, StoredRegistry& registry, std::string& reason) {
  registry = StoredRegistry{};
  StoredKey top;
  if (!ReadHive(bytes, size, kHiveDepth, top, reason)) {
    reason = "not a registry hive, or a damaged one: " + reason;
    return false;
  }
  if (!top.values.empty()) {
    reason = "not a velmor registry hive (values at its root)";
    return false;
  }
  for (StoredKey& child : top.subkeys) {
    const registry::StoredRoot* root = RootNamed(child.name);
    if (!root) {
      reason = "not a velmor registry hive (unknown root key '" + text::Utf16ToUtf8Lossy(child.name) + "')";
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
  std::string reason;
  source.image.LoadAll();
  if (!ParseHive(source.image.data(), source.image.size(), registry, reason)) {
    error = Describe(path, reason);
    return false;
  }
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

bool WriteHiveFile(const std::string& path, const HiveTree& tree, std::string& error) {
  std::vector<unsigned char> bytes;
  std::string reason;
  if (!WriteHive(tree, FileTimeNow(), kHiveDepth, bytes, reason)) {
    error = Describe(path, "cannot store the registry: " + reason);
    return false;
  }
  return ReplaceHiveFile(path, bytes.data(), bytes.size(), error);
}

bool ReplaceHiveFile(const std::string& path, const unsigned char* bytes, size_t size, std::string& error) {
  const std::string target = ResolveLinks(path);
  const std::string folder = ParentOf(target);
  if (!MakeFolders(folder, error)) return false;
  std::string temp = folder + "/" + TemporaryPrefix(target) + "XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = Describe(folder, "cannot create a file", errno);
    return false;
  }
  bool kept = false;
  struct Cleanup {
    const std::string& temp;
    bool& kept;
    ~Cleanup() {
      if (!kept) unlink(temp.c_str());
    }
  } cleanup{temp, kept};

  // The new file takes the place of the old one with its permissions and owner.
  struct stat old;
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0) {
      error = Describe(path, "cannot keep the hive's owner", errno);
      close(fd);
      return false;
    }
    fchmod(fd, old.st_mode & 07777);
  } else {
    fchmod(fd, kNewHiveMode);
  }
  bool written = WriteAll(fd, bytes, size) && fsync(fd) == 0;
  int writeErr = errno;
  if (!written) {
    close(fd);
    error = Describe(temp, "cannot write", writeErr);
    return false;
  }
  // A lock this process holds on the hive moves to the new file with it: the new file is
  // locked before it takes the hive's place, so no other command finds it unlocked.
  std::lock_guard<std::mutex> guard(heldMutex);
  auto held = Held().find(target);
  if (held == Held().end()) held = Held().find(HeldKey(target, true));
  const bool handOver = held != Held().end() && held->second->exclusive && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (rename(temp.c_str(), target.c_str()) != 0) {
    close(fd);
    error = Describe(path, "cannot replace", errno);
    return false;
  }
  kept = true;
  if (handOver)
    held->second->TakeOver(fd, target);
  else
    close(fd);
  if (!SyncPath(folder, O_RDONLY | O_DIRECTORY)) {
    error = Describe(folder, "cannot sync folder", errno);
    return false;
  }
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
  const std::string file = ResolveLinks(path);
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
    if (!CheckHive(source.image.data(), source.image.size(), maxDepth, unused, reason)) {
      error = Describe(path, "not a registry hive, or a damaged one: " + reason);
      return false;
    }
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

}  // namespace

bool WriteHiveInPlace(const std::string& path, HiveSource& source, std::string& error) {
  HiveImage& image = source.image;
  const std::string file = ResolveLinks(path);
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = Describe(path, "cannot write", errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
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
  // Sequence numbers above any the file or a log beside it has held: no old log entry ever
  // applies to what is written here, and the log written here applies only to it.
  unsigned char onDisk[layout::kBaseBlockBytes] = {};
  if (pread(fd, onDisk, sizeof onDisk, 0) != static_cast<ssize_t>(sizeof onDisk)) return failed("cannot read");
  uint32_t sequence =
      std::max({layout::Get32(onDisk + layout::kBaseSequence1), layout::Get32(onDisk + layout::kBaseSequence2),
                layout::Get32(image.data() + layout::kBaseSequence1), HighestLogSequence(file),
                source.recovery.highestSequence}) +
      2;
  // The log first: what the hive is about to become, entry `sequence` - 1.
  const std::string log = file + ".LOG1";
  if (!WriteLog(log, image, sequence - 1, error) || Interrupted(1, error)) return false;
  // The hive marked as being written, then its pages, then marked whole again.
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
  unlink(log.c_str());
  return true;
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
  std::fprintf(stderr, "velmor: waiting for %s, which another command is using\n", path.c_str());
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
  if (fd >= 0) close(fd);  // closing drops the lock
  fd = -1;
}

void HiveLock::TakeOver(int lockedFd, const std::string& hive) {
  // Called with the table of held locks locked.
  Held().erase(held);
  if (fd >= 0) close(fd);
  fd = lockedFd;
  held = hive;
  Held()[held] = this;
}

bool HiveLock::Acquire(const std::string& path, bool exclusive, std::string& error) {
  Release();
  const std::string hive = ResolveLinks(path);
  const std::string folder = ParentOf(hive);
  struct stat st;
  // A reader of a hive whose folder does not exist has nothing to read and nothing to wait
  // for; it makes nothing (the fresh registry it reads is in memory alone).
  if (!exclusive && stat(folder.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (exclusive && !MakeFolders(folder, error)) return false;
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  bool onFolder = false;
  int opened = -1;
  for (;;) {
    // The hive itself; while it does not exist, its folder, which a writer making it holds.
    onFolder = false;
    opened = open(hive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0 && errno == ENOENT) {
      onFolder = true;
      opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A reader of a hive that is not there has nothing to keep writers from.
      if (opened < 0 && !exclusive) return true;
    }
    if (opened < 0) {
      error = Describe(path, onFolder ? "cannot lock its folder" : "cannot read hive", errno);
      return false;
    }
    if (fstat(opened, &st) != 0 || (!onFolder && !S_ISREG(st.st_mode))) {
      close(opened);
      error = Describe(path, "not a registry hive (not a regular file)");
      return false;
    }
    {
      // A second lock on one file from one process would wait for itself.
      std::lock_guard<std::mutex> guard(heldMutex);
      if (Held().count(HeldKey(hive, onFolder)) != 0) {
        close(opened);
        error = Describe(path, "already in use by this command");
        return false;
      }
    }
    if (!WaitForLock(opened, operation, path, error)) {
      close(opened);
      return false;
    }
    // Still what the path names? While this waited, a writer may have put a new hive in the
    // place of the one locked, or made the hive whose folder was locked.
    struct stat now;
    const bool current = onFolder
                             ? stat(hive.c_str(), &now) != 0 && errno == ENOENT
                             : stat(hive.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    if (current) break;
    close(opened);
  }
  fd = opened;
  this->exclusive = exclusive;
  {
    std::lock_guard<std::mutex> guard(heldMutex);
    held = HeldKey(hive, onFolder);
    Held()[held] = this;
  }
  // No other writer can be running now: a temporary file beside the hive is a killed one's.
  if (exclusive) RemoveStaleTemporaries(hive);
  return true;
}

}  // namespace velmor::host::hive

namespace velmor::host::test_hooks {

void InterruptHiveWrite(int step) { hive::interruptAfter = step; }

}  // namespace velmor::host::test_hooks
