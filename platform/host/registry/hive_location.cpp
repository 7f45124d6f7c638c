#include "platform/host/registry/hive_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace velmor::host::hive {
namespace {

// As many links as the kernel follows for one path.
constexpr int kMaxLinks = 40;
// Folders made for a hive; the umask takes its part.
constexpr mode_t kNewFolderMode = 0755;
// What the new version of an existing file starts as, until it takes the old one's mode.
constexpr mode_t kPrivateMode = 0600;
// A new file's permissions before the umask, as any Unix tool makes its files.
constexpr mode_t kNewFileMode = 0666;
// The random part of a temporary name, as mkstemp makes it.
constexpr size_t kRandomChars = 6;

std::string Describe(const std::string& path, const std::string& what, int err) {
  return path + ": " + what + " (" + std::strerror(err) + ")";
}

// The folder part of a path ("." for a bare name) and its last name.
void Split(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Where a link's target is, for messages: relative targets count from the link's folder.
std::string Joined(const std::string& folder, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  return folder == "." ? target : folder == "/" ? "/" + target : folder + "/" + target;
}

// Opens `folder` (relative to `base`), making each missing folder on the way when `make`.
// Not open, with ENOENT in errno, when it does not exist and is not to be made.
UniqueFd OpenFolder(int base, const std::string& folder, bool make) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd at(openat(base, folder.c_str(), flags));
  if (at || errno != ENOENT || !make) return at;
  // Made one name at a time from the top; a name that exists meanwhile (another command
  // made it) is used as it is.
  at.Reset(openat(base, folder[0] == '/' ? "/" : ".", flags));
  size_t start = 0;
  while (at && start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(at.Get(), part.c_str(), flags);
    if (next < 0 && errno == ENOENT && (mkdirat(at.Get(), part.c_str(), kNewFolderMode) == 0 || errno == EEXIST))
      next = openat(at.Get(), part.c_str(), flags);
    at.Reset(next);
  }
  return at;
}

// Whether the kernel's rule for links in shared folders lets the caller follow `link`,
// found in `folder`.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

std::string ReadLink(int folder, const std::string& name) {
  std::vector<char> target(256);
  for (;;) {
    const ssize_t n = readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < target.size()) return std::string(target.data(), static_cast<size_t>(n));
    target.resize(target.size() * 2);
  }
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string RandomChars() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string chars(kRandomChars, 'X');
  for (char& c : chars) c = kAlphabet[generator() % (sizeof kAlphabet - 1)];
  return chars;
}

}  // namespace

bool LocateFile(const std::string& path, bool makeFolders, FileLocation& location, std::string& error) {
  location = FileLocation{};
  std::string current = path, shown = path;
  UniqueFd base;  // the folder the current path counts from; none: the working folder
  for (int links = 0;; ++links) {
    std::string folderPart, name;
    Split(current, folderPart, name);
    std::string shownFolder, ignored;
    Split(shown, shownFolder, ignored);
    if (name.empty() || name == "." || name == "..") {
      error = shown + ": names a folder, not a file";
      return false;
    }
    // Only the folders of the path given are ever made, never those a link leads to.
    UniqueFd folder = OpenFolder(base ? base.Get() : AT_FDCWD, folderPart, makeFolders && links == 0);
    if (!folder) {
      if (errno != ENOENT) {
        error = Describe(shownFolder, "cannot reach the folder", errno);
        return false;
      }
      // Nothing there, and nowhere to make it.
      location.name = name;
      location.path = shown;
      return true;
    }
    struct stat status;
    if (fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        error = Describe(shown, "cannot look at the file", errno);
        return false;
      }
      location.folder = std::move(folder);
      location.name = name;
      location.path = shown;
      return true;
    }
    if (S_ISLNK(status.st_mode)) {
      struct stat folderStatus;
      if (fstat(folder.Get(), &folderStatus) != 0) {
        error = Describe(shownFolder, "cannot look at the folder", errno);
        return false;
      }
      if (!MayFollow(folderStatus, status)) {
        error = shown +
                ": a symbolic link another user made in a shared folder (sticky and writable by all); "
                "not following it";
        return false;
      }
      if (links == kMaxLinks) {
        error = Describe(path, "cannot look at the file", ELOOP);
        return false;
      }
      const std::string target = ReadLink(folder.Get(), name);
      if (target.empty()) {
        error = Describe(shown, "cannot read the link", errno ? errno : EINVAL);
        return false;
      }
      shown = Joined(shownFolder, target);
      current = target;
      base = std::move(folder);
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      error = shown + (S_ISDIR(status.st_mode) ? ": is a folder" : ": is not a regular file");
      return false;
    }
    location.folder = std::move(folder);
    location.name = name;
    location.path = shown;
    location.exists = true;
    location.status = status;
    return true;
  }
}

bool OpenLocated(const FileLocation& location, int flags, UniqueFd& file, std::string& error) {
  if (!location.folder) {
    error = Describe(location.path, "cannot open", ENOENT);
    return false;
  }
  file.Reset(openat(location.folder.Get(), location.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    error = Describe(location.path, "cannot open", errno);
    return false;
  }
  return true;
}

bool LocateBeside(const FileLocation& location, const std::string& name, FileLocation& beside,
                  std::string& error) {
  beside = FileLocation{};
  std::string folder, ignored;
  Split(location.path, folder, ignored);
  beside.name = name;
  beside.path = Joined(folder, name);
  if (!location.folder) return true;
  beside.folder.Reset(fcntl(location.folder.Get(), F_DUPFD_CLOEXEC, 0));
  if (!beside.folder) {
    error = Describe(beside.path, "cannot look at the file", errno);
    return false;
  }
  struct stat status;
  if (fstatat(beside.folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = Describe(beside.path, "cannot look at the file", errno);
    return false;
  }
  // Anything else there (a link, say) is not followed: what goes there takes its name.
  if (!S_ISREG(status.st_mode)) return true;
  beside.exists = true;
  beside.status = status;
  return true;
}

bool ReadLocatedFile(const std::string& path, std::string& contents, bool& exists, std::string& error) {
  contents.clear();
  FileLocation location;
  UniqueFd file;
  if (!LocateFile(path, false, location, error)) return false;
  exists = location.exists;
  if (!exists) return true;
  if (!OpenLocated(location, O_RDONLY, file, error)) return false;
  char piece[4096];
  for (;;) {
    const ssize_t n = read(file.Get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Describe(location.path, "cannot read", errno);
      return false;
    }
    if (n == 0) return true;
    contents.append(piece, static_cast<size_t>(n));
  }
}

FileIdentity IdentityOf(const struct stat& status) {
  return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
          static_cast<unsigned long long>(status.st_size),
          static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1000000000ull +
              static_cast<unsigned long long>(status.st_mtim.tv_nsec)};
}

Replacement::~Replacement() {
  if (!committed_ && folder_) unlinkat(folder_.Get(), name_.c_str(), 0);
}

bool Replacement::Write(const FileLocation& target, const unsigned char* bytes, size_t size, std::string& error,
                        const std::string& name) {
  if (!target.folder) {
    error = Describe(target.path, "cannot create a file", ENOENT);
    return false;
  }
  folder_.Reset(fcntl(target.folder.Get(), F_DUPFD_CLOEXEC, 0));
  if (!folder_) {
    error = Describe(target.path, "cannot create a file", errno);
    return false;
  }
  target_ = target.name;
  shown_ = target.path;
  const mode_t mode = target.exists ? kPrivateMode : kNewFileMode;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    name_ = name.empty() ? TemporaryName(target.name) : name;
    file.Reset(openat(folder_.Get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file && (errno != EEXIST || !name.empty())) break;
  }
  std::string folderPath, ignored;
  Split(shown_, folderPath, ignored);
  if (!file) {
    error = Describe(folderPath, "cannot create a file", errno);
    return false;
  }
  committed_ = false;
  // The new file takes the place of the old one with its permissions and owner.
  if (target.exists) {
    const struct stat& old = target.status;
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(file.Get(), old.st_uid, old.st_gid) != 0) {
      error = Describe(shown_, "cannot keep the file's owner", errno);
      return false;
    }
    if (fchmod(file.Get(), old.st_mode & 07777) != 0) {
      error = Describe(shown_, "cannot keep the file's permissions", errno);
      return false;
    }
  }
  struct stat written;
  if (!WriteAll(file.Get(), bytes, size) || (sync_ == Sync::kDurable && fsync(file.Get()) != 0) ||
      fstat(file.Get(), &written) != 0) {
    error = Describe(folderPath + "/" + name_, "cannot write", errno);
    return false;
  }
  identity_ = IdentityOf(written);
  file_ = std::move(file);
  return true;
}

bool Replacement::Commit(std::string& error) {
  if (renameat(folder_.Get(), name_.c_str(), folder_.Get(), target_.c_str()) != 0) {
    error = Describe(shown_, "cannot replace", errno);
    return false;
  }
  committed_ = true;
  file_.Reset();
  if (sync_ == Sync::kDurable && !SyncFolder(folder_.Get())) {
    std::string folderPath, ignored;
    Split(shown_, folderPath, ignored);
    error = Describe(folderPath, "cannot sync folder", errno);
    return false;
  }
  return true;
}

std::string TemporaryName(const std::string& name) { return "." + name + "." + RandomChars(); }

void RemoveStaleTemporaries(const FileLocation& location) {
  if (!location.folder) return;
  UniqueFd listed(openat(location.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDirectory dir(listed ? fdopendir(listed.Get()) : nullptr);
  if (!dir) return;
  listed.Detach();  // the listing owns it now
  const std::string prefix = "." + location.name + ".";
  while (const dirent* entry = readdir(dir.Get())) {
    const std::string name = entry->d_name;
    if (name.size() == prefix.size() + kRandomChars && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find('.', prefix.size()) == std::string::npos)
      unlinkat(dirfd(dir.Get()), name.c_str(), 0);
  }
}

bool SyncFolder(int folder) { return fsync(folder) == 0; }

}  // namespace velmor::host::hive
