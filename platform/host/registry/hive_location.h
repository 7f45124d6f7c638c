// Finding a hive file, and the files kept beside it, the way the kernel finds a file, and
// holding on to what was found so that no later step looks a name up again. Host-only.
//
// A hive may live in a folder others can write to (/tmp, a shared data folder). A symbolic
// link planted there by another user could make us read, create or replace a file of their
// choosing. The kernel refuses to follow such a link for a program that opens a path
// (fs.protected_symlinks); the last name of a hive path is looked at here, whatever the
// system's setting, and followed only where that rule allows. After that everything happens
// relative to the folder the file was found in: the lock, temporary files and the
// replacement are opened there without following links (O_NOFOLLOW, O_EXCL), so a name
// swapped for a link in the meantime is refused, never followed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "platform/host/host_owners.h"

namespace velmor::host::hive {

// A file found in its folder: the folder held open, the file's name in it.
struct FileLocation {
  UniqueFd folder;
  std::string name;
  // Where the file was found, for messages: the path given, or the target of the links
  // followed from it.
  std::string path;
  bool exists = false;
  struct stat status {};  // when it exists
};

// Finds the file `path` names. The folders on the way are the kernel's to resolve; a
// symbolic link in the last place is followed only where the kernel's rule for shared
// folders allows it (the folder is not sticky and world-writable, or the link belongs to
// whoever follows it or to the folder's owner), and then the same way at each link after
// it. `makeFolders` makes the missing folders of `path` itself (never those of a link's
// target), each 0777 less the umask. A file that does not exist is found all the same
// (`exists` false): it can be made there. False with `error` for a link that is not
// followed, a folder that cannot be reached, or a name that is not a regular file.
[[nodiscard]] bool LocateFile(const std::string& path, bool makeFolders, FileLocation& location,
                              std::string& error);

// The located file opened with `flags` (O_RDONLY, ...), refusing a link put in its place
// since it was found. False with `error` (errno's text) when it cannot be.
[[nodiscard]] bool OpenLocated(const FileLocation& location, int flags, UniqueFd& file, std::string& error);

// The file named `name` in the folder `location` was found in: a file kept beside another.
// Only a regular file there `exists`; a link there is never followed, and a file put in its
// place replaces the link itself.
[[nodiscard]] bool LocateBeside(const FileLocation& location, const std::string& name, FileLocation& beside,
                                std::string& error);

// A small file's whole contents (a table kept beside a hive), found as LocateFile finds it.
// True with `exists` false when there is none; false with `error` when it cannot be read.
[[nodiscard]] bool ReadLocatedFile(const std::string& path, std::string& contents, bool& exists,
                                   std::string& error);

// The identity of a file's version: a replaced file is a new inode, an edited one a new
// size or modification time.
struct FileIdentity {
  unsigned long long device = 0, inode = 0, size = 0, modified = 0;  // modified: ns
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& status);

// A new version of a file, written beside it (as `.NAME.XXXXXX`, or a name the caller
// chooses) and synced, then put in its place by Commit. The new file takes the old one's
// mode and owner; a file that did not exist gets 0666 less the umask, as any new file does.
// One not committed is removed when its owner goes.
class Replacement {
 public:
  // Whether the new file and its rename are synced to the disk before Write and Commit
  // return: always for a hive; a note whose loss in a crash of the machine does no harm
  // (one that only says what to clean up) may skip the wait.
  enum class Sync { kDurable, kSkip };

  Replacement() = default;
  explicit Replacement(Sync sync) : sync_(sync) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // Writes `bytes` as the new version of the file at `target`. `name`, when given, is the
  // new file's name in the target's folder, which must not exist yet.
  [[nodiscard]] bool Write(const FileLocation& target, const unsigned char* bytes, size_t size, std::string& error,
                           const std::string& name = "");
  // Renames the new file over the target and syncs the folder.
  [[nodiscard]] bool Commit(std::string& error);
  // Leaves the new file where it is (someone else will put it in place or remove it).
  void Keep() { committed_ = true; }

  const std::string& Name() const { return name_; }
  const FileIdentity& Identity() const { return identity_; }
  // The new file, open until it is committed (for a lock to be taken on it).
  int File() const { return file_.Get(); }

 private:
  UniqueFd folder_, file_;
  std::string name_, target_, shown_;
  FileIdentity identity_;
  bool committed_ = true;  // nothing to remove until something is written
  Sync sync_ = Sync::kDurable;
};

// A fresh temporary name for a new version of the file named `name`: ".NAME.XXXXXX".
std::string TemporaryName(const std::string& name);

// Temporary files a killed writer left beside the located file (`.NAME.XXXXXX`), removed.
// Only for a writer that holds the file's lock.
void RemoveStaleTemporaries(const FileLocation& location);

// Syncs a folder, so that a rename or removal in it survives a crash.
bool SyncFolder(int folder);

}  // namespace velmor::host::hive
