// The hive file on disk: reading it whole, replacing it whole, and the lock that keeps
// commands from interleaving their read-modify-write cycles.
//
// A hive path may be a symbolic link; the file it leads to is the hive, so a save replaces
// that file (the link stays a link) and keeps its mode and owner, and the lock is taken
// beside it, so that commands reaching one hive by different paths still exclude each other.
#include <dirent.h>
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
#include "platform/host/registry/hive_store.h"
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

// The whole file in one buffer, left unset before the read fills it: a large hive is read
// in one pass without first being zeroed.
bool ReadWholeFile(const std::string& path, HiveBytes& bytes, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  const size_t size = static_cast<size_t>(st.st_size);
  bytes.clear();
  // Room for the bins a save may add, so that adding one does not copy the whole image;
  // pages never used are never touched.
  bytes.reserve(size + size / 8 + (1 << 20));
  bytes.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int err = errno;
  close(fd);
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

bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error) {
  registry = StoredRegistry{};
  HiveBytes bytes;
  if (!ReadWholeFile(path, bytes, error)) return false;
  std::string reason;
  if (!ParseHive(bytes.data(), bytes.size(), registry, reason)) {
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

bool ReadHiveBytes(const std::string& path, HiveBytes& bytes, std::string& error) {
  return ReadWholeFile(path, bytes, error);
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
  close(fd);
  if (!written) {
    error = Describe(temp, "cannot write", writeErr);
    return false;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    error = Describe(path, "cannot replace", errno);
    return false;
  }
  kept = true;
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

HiveLock::~HiveLock() { Release(); }

void HiveLock::Release() {
  if (fd >= 0) close(fd);  // closing drops the lock
  fd = -1;
}

bool HiveLock::Acquire(const std::string& path, bool exclusive, std::string& error) {
  Release();
  const std::string hive = ResolveLinks(path);
  const std::string folder = ParentOf(hive);
  struct stat st;
  // A reader of a hive that does not exist yet reads the fresh registry and leaves no trace:
  // no folder, no lock file.
  if (!exclusive && stat(hive.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (exclusive && !MakeFolders(folder, error)) return false;
  const std::string lockPath = hive + ".lock";
  // A planted link would make us create or lock a file of someone else's choosing.
  fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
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
      std::fprintf(stderr, "velmor: waiting for %s, which another command is using (lock %s)\n", path.c_str(),
                   lockPath.c_str());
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
