// The hive file on disk: reading it whole, replacing it whole, and the lock that keeps
// commands from interleaving their read-modify-write cycles.
//
// A hive path may be a symbolic link; the file it leads to is the hive, so a save replaces
// that file (the link stays a link) and keeps its mode and owner, and the lock is taken
// beside it, so that commands reaching one hive by different paths still exclude each other.
// Links are followed only as the kernel follows them in shared folders (hive_location.h).
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_store.h"
#include "platform/host/text/one_line.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

// The hive's root key, then one key per stored root, then keys as deep as Windows allows.
constexpr size_t kHiveDepth = 1 + kMaxKeyDepth;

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

// The whole file in one buffer, left unset before the read fills it: a large hive is read
// in one pass without first being zeroed.
bool ReadWholeFile(const std::string& path, HiveBytes& bytes, std::string& error) {
  FileLocation location;
  FileDescriptor file;
  if (!LocateFile(path, false, location, error)) return false;
  if (!location.exists) {
    error = Describe(location.path, "cannot read hive", ENOENT);
    return false;
  }
  if (!OpenLocated(location, O_RDONLY, file, error)) return false;
  struct stat st;
  if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = Describe(path, "not a registry hive (not a regular file)");
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  bytes.clear();
  // Room for the bins a save may add, so that adding one does not copy the whole image;
  // pages never used are never touched.
  bytes.reserve(size + size / 8 + (1 << 20));
  bytes.resize(size);
  size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = read(file.Get(), bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != size) {
    error = Describe(path, "cannot read hive", err ? err : EIO);
    return false;
  }
  return true;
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

bool ParseHive(const unsigned char* bytes, size_t size, StoredRegistry& registry, std::string& reason,
               std::string* defect) {
  registry = StoredRegistry{};
  StoredKey top;
  if (!ReadHive(bytes, size, kHiveDepth, top, reason, defect)) {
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

bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error) {
  registry = StoredRegistry{};
  HiveBytes bytes;
  if (!ReadWholeFile(path, bytes, error)) return false;
  std::string reason, defect;
  if (!ParseHive(bytes.data(), bytes.size(), registry, reason, &defect)) {
    error = Describe(path, reason);
    return false;
  }
  if (!defect.empty()) NoteHiveDefect(path, defect);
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

bool ReadHiveBytes(const std::string& path, HiveBytes& bytes, std::string& error) {
  return ReadWholeFile(path, bytes, error);
}

bool ReplaceHiveFile(const std::string& path, const unsigned char* bytes, size_t size, std::string& error) {
  FileLocation target;
  Replacement replacement;
  return LocateFile(path, true, target, error) && replacement.Write(target, bytes, size, error) &&
         replacement.Commit(error);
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

HiveLock::~HiveLock() { Release(); }

void HiveLock::Release() {
  if (fd >= 0) close(fd);  // closing drops the lock
  fd = -1;
}

bool HiveLock::Acquire(const std::string& path, bool exclusive, std::string& error) {
  Release();
  FileLocation hive;
  if (!LocateFile(path, exclusive, hive, error)) return false;
  // A reader of a hive whose folder does not exist has nothing to read, and leaves nothing.
  if (!exclusive && !hive.folder) return true;
  const std::string lockName = hive.name + ".lock";
  const std::string lockPath = hive.path + ".lock";
  // A planted link would make us create or lock a file of someone else's choosing.
  fd = openat(hive.folder.Get(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP) {
    error = Describe(lockPath, "lock file is a symbolic link; not following it");
    return false;
  }
  if (fd < 0 && !exclusive && (errno == EACCES || errno == EROFS)) {
    // A reader of a hive in a folder it may not write to still gets its view; it just cannot
    // keep writers out while it reads, and a writer replaces the file whole anyway.
    return true;
  }
  if (fd < 0) {
    error = Describe(lockPath, "cannot open lock file", errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = Describe(lockPath, "lock file is not a regular file");
    Release();
    return false;
  }
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  // Another command holding the lock is usually done at once; one that is not is named after
  // a second, so that a user whose command seems stuck knows what it waits for.
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = Describe(lockPath, "cannot lock", errno);
      Release();
      return false;
    }
    if (!told && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
      const std::string line =
          "velmor: waiting for " + path + ", which another command is using (lock " + lockPath + ")";
      std::fprintf(stderr, "%s\n", text::OneLine(line).c_str());
      told = true;
    }
    if (told) {
      while (flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        error = Describe(lockPath, "cannot lock", errno);
        Release();
        return false;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No other writer can be running now: a temporary file beside the hive is a killed one's.
  if (exclusive) RemoveStaleTemporaries(hive);
  return true;
}

}  // namespace velmor::host::hive
