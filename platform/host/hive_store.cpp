#include "platform/host/hive_store.h"

#include <hivex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/host/testing.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::hive {

namespace {

// ---------------------------------------------------------------------------------------
// The empty hive that libhivex is then asked to fill (it can edit hives, not create them).

void Put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void Put64(std::vector<unsigned char>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

uint64_t FileTimeNow() {
  // 100 ns ticks since 1601-01-01.
  return (static_cast<uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull;
}

constexpr size_t kBaseBlockBytes = 0x1000;
constexpr size_t kBinBytes = 0x1000;
constexpr uint32_t kNone = 0xFFFFFFFF;

// A self-relative security descriptor: owner Administrators, group SYSTEM, one inheritable
// ACE granting KEY_ALL_ACCESS to Everyone. Keys added later share it.
const unsigned char kSecurityDescriptor[76] = {
    0x01, 0x00, 0x04, 0x80, 48, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    // DACL: revision 2, size 28, one ACE
    0x02, 0x00, 28, 0, 1, 0, 0, 0,
    // ACCESS_ALLOWED_ACE, CONTAINER_INHERIT_ACE, size 20, KEY_ALL_ACCESS, S-1-1-0
    0x00, 0x02, 20, 0, 0x3F, 0x00, 0x0F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
    // owner S-1-5-32-544
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    // group S-1-5-18
    1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};

std::vector<unsigned char> EmptyHive() {
  std::vector<unsigned char> b(kBaseBlockBytes + kBinBytes, 0);
  const uint64_t now = FileTimeNow();
  const uint32_t rootCell = 0x20;  // offsets of cells count from the first bin
  const uint32_t rootCellBytes = 0x58;
  const uint32_t securityCell = rootCell + rootCellBytes;
  const uint32_t securityCellBytes = (4 + 20 + sizeof kSecurityDescriptor + 7) & ~7u;
  const uint32_t freeCell = securityCell + securityCellBytes;

  // Base block.
  std::memcpy(&b[0], "regf", 4);
  Put32(b, 0x04, 1);  // primary and secondary sequence numbers agree: the file is consistent
  Put32(b, 0x08, 1);
  Put64(b, 0x0C, now);
  Put32(b, 0x14, 1);  // format version 1.3
  Put32(b, 0x18, 3);
  Put32(b, 0x1C, 0);  // primary file
  Put32(b, 0x20, 1);  // direct memory load
  Put32(b, 0x24, rootCell);
  Put32(b, 0x28, kBinBytes);
  Put32(b, 0x2C, 1);
  const char* fileName = "velmor registry";
  for (size_t i = 0; fileName[i]; ++i) Put16(b, 0x30 + 2 * i, fileName[i]);
  uint32_t sum = 0;
  for (size_t at = 0; at < 0x1FC; at += 4)
    sum ^= b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  if (sum == 0) sum = 1;
  if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
  Put32(b, 0x1FC, sum);

  // The one bin.
  const size_t bin = kBaseBlockBytes;
  std::memcpy(&b[bin], "hbin", 4);
  Put32(b, bin + 0x04, 0);
  Put32(b, bin + 0x08, kBinBytes);
  Put64(b, bin + 0x14, now);

  // Root key node; a used cell has a negative size.
  const size_t nk = bin + rootCell;
  Put32(b, nk, static_cast<uint32_t>(-static_cast<int32_t>(rootCellBytes)));
  std::memcpy(&b[nk + 0x04], "nk", 2);
  Put16(b, nk + 0x06, 0x2C);  // hive entry, not deletable, name in 8-bit form
  Put64(b, nk + 0x08, now);
  Put32(b, nk + 0x14, kNone);  // parent
  Put32(b, nk + 0x20, kNone);  // subkey list
  Put32(b, nk + 0x24, kNone);  // volatile subkey list
  Put32(b, nk + 0x2C, kNone);  // value list
  Put32(b, nk + 0x30, securityCell);
  Put32(b, nk + 0x34, kNone);  // class name
  Put16(b, nk + 0x4C, 4);
  std::memcpy(&b[nk + 0x50], "ROOT", 4);

  // Security cell, linked to itself as the only one in the hive.
  const size_t sk = bin + securityCell;
  Put32(b, sk, static_cast<uint32_t>(-static_cast<int32_t>(securityCellBytes)));
  std::memcpy(&b[sk + 0x04], "sk", 2);
  Put32(b, sk + 0x08, securityCell);
  Put32(b, sk + 0x0C, securityCell);
  Put32(b, sk + 0x10, 1);
  Put32(b, sk + 0x14, sizeof kSecurityDescriptor);
  std::memcpy(&b[sk + 0x18], kSecurityDescriptor, sizeof kSecurityDescriptor);

  // The rest of the bin is one free cell.
  Put32(b, bin + freeCell, kBinBytes - freeCell);
  return b;
}

// ---------------------------------------------------------------------------------------
// Files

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

bool MakeFolders(const std::string& folder, std::string& error) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = Describe(folder, "not a folder");
    return false;
  }
  std::string parent = ParentOf(folder);
  if (parent != folder && !MakeFolders(parent, error)) return false;
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = Describe(folder, "cannot create folder", errno);
    return false;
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

struct HiveHandle {
  hive_h* h = nullptr;
  ~HiveHandle() {
    if (h) hivex_close(h);
  }
};

struct Freed {
  void* p;
  ~Freed() { std::free(p); }
};

// hivex speaks UTF-8; the registry's names are UTF-16.
bool NameFromHive(const char* utf8, std::u16string& name) {
  return utf8 && text::Utf8ToUtf16(utf8, name);
}

bool NameToHive(const std::u16string& name, std::string& utf8) { return text::Utf16ToUtf8(name, utf8); }

// The level of the roots (HKEY_CLASSES_ROOT, ...) and below them as deep as Windows keeps
// keys, which is as deep as the registry lets them be made; it also stops a looping hive.
constexpr int kMaxDepth = 1 + 512;

bool ReadNode(hive_h* h, hive_node_h node, StoredKey& key, int depth, std::string& reason) {
  if (depth > kMaxDepth) {
    reason = "keys nested too deeply";
    return false;
  }
  hive_value_h* values = hivex_node_values(h, node);
  if (!values) {
    reason = std::string("unreadable values: ") + std::strerror(errno);
    return false;
  }
  Freed freeValues{values};
  for (size_t i = 0; values[i]; ++i) {
    Freed name{hivex_value_key(h, values[i])};
    hive_type t;
    size_t size = 0;
    Freed data{hivex_value_value(h, values[i], &t, &size)};
    registry::StoredValue value;
    if (!name.p || !data.p || !NameFromHive(static_cast<char*>(name.p), value.name)) {
      reason = "unreadable value";
      return false;
    }
    uint32_t type;
    static_assert(sizeof t == sizeof type);
    std::memcpy(&type, &t, sizeof type);  // any type number passes, named in the enum or not
    value.type = type;
    const char* raw = static_cast<char*>(data.p);
    value.data.assign(raw, raw + size);
    key.values.push_back(std::move(value));
  }
  int64_t written = hivex_node_timestamp(h, node);
  key.lastWriteTime = written > 0 ? static_cast<uint64_t>(written) : 0;
  hive_node_h* children = hivex_node_children(h, node);
  if (!children) {
    reason = std::string("unreadable subkeys: ") + std::strerror(errno);
    return false;
  }
  Freed freeChildren{children};
  for (size_t i = 0; children[i]; ++i) {
    StoredKey child;
    Freed name{hivex_node_name(h, children[i])};
    if (!NameFromHive(static_cast<char*>(name.p), child.name)) {
      reason = "unreadable key name";
      return false;
    }
    if (!ReadNode(h, children[i], child, depth + 1, reason)) return false;
    key.subkeys.push_back(std::move(child));
  }
  return true;
}

bool WriteNode(hive_h* h, hive_node_h parent, const StoredKey& key, std::string& reason) {
  std::string name;
  if (!NameToHive(key.name, name)) {
    reason = "a key name that is not valid UTF-16";
    return false;
  }
  hive_node_h node = hivex_node_add_child(h, parent, name.c_str());
  if (!node) {
    reason = "cannot add key '" + name + "': " + std::strerror(errno);
    return false;
  }
  if (!key.values.empty()) {
    std::vector<std::string> names;
    std::vector<std::vector<BYTE>> datas;
    names.reserve(key.values.size());
    datas.reserve(key.values.size());
    std::vector<hive_set_value> set(key.values.size());
    for (size_t i = 0; i < key.values.size(); ++i) {
      const registry::StoredValue& value = key.values[i];
      names.emplace_back();
      if (!NameToHive(value.name, names.back())) {
        reason = "a value name under '" + name + "' that is not valid UTF-16";
        return false;
      }
      datas.push_back(value.data);
      set[i].key = names.back().data();
      uint32_t type = value.type;
      std::memcpy(&set[i].t, &type, sizeof type);
      set[i].len = datas.back().size();
      set[i].value = reinterpret_cast<char*>(datas.back().data());
    }
    if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0) {
      reason = "cannot set values of '" + name + "': " + std::strerror(errno);
      return false;
    }
  }
  for (const StoredKey& child : key.subkeys)
    if (!WriteNode(h, node, child, reason)) return false;
  return true;
}

bool SameAsciiName(const std::u16string& a, const char* b) {
  std::u16string wide(b, b + std::strlen(b));
  return text::SameName(a, wide);
}

}  // namespace

bool ReadHiveFile(const std::string& path, StoredRegistry& registry, std::string& error) {
  registry = StoredRegistry{};
  // hivex maps whatever it is given; make sure it is a plain file first.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = Describe(path, "cannot read hive", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = Describe(path, "not a registry hive (not a regular file)");
    return false;
  }
  HiveHandle hive{hivex_open(path.c_str(), 0)};
  if (!hive.h) {
    int err = errno;
    if (err == EACCES || err == ENOENT)
      error = Describe(path, "cannot read hive", err);
    else
      error = Describe(path, "not a registry hive, or a damaged one", err);
    return false;
  }
  StoredKey top;
  std::string reason;
  if (!ReadNode(hive.h, hivex_root(hive.h), top, 0, reason)) {
    error = Describe(path, "damaged registry hive: " + reason);
    return false;
  }
  if (!top.values.empty()) {
    error = Describe(path, "not a velmor registry hive (values at its root)");
    return false;
  }
  for (StoredKey& child : top.subkeys) {
    const registry::StoredRoot* match = nullptr;
    for (const registry::StoredRoot& root : registry::StoredRoots())
      if (SameAsciiName(child.name, root.name)) match = &root;
    if (!match) {
      error = Describe(path, "not a velmor registry hive (unknown root key '" +
                                 text::Utf16ToUtf8Lossy(child.name) + "')");
      return false;
    }
    child.name.assign(match->name, match->name + std::strlen(match->name));
  }
  registry = std::move(top);
  return true;
}

bool WriteHiveFile(const std::string& path, const StoredRegistry& registry, std::string& error) {
  const std::string folder = ParentOf(path);
  if (!MakeFolders(folder, error)) return false;
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string temp = folder + "/." + base + ".XXXXXX";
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

  fchmod(fd, 0644);
  std::vector<unsigned char> empty = EmptyHive();
  bool written = WriteAll(fd, empty.data(), empty.size());
  int writeErr = errno;
  close(fd);
  if (!written) {
    error = Describe(temp, "cannot write", writeErr);
    return false;
  }
  {
    HiveHandle hive{hivex_open(temp.c_str(), HIVEX_OPEN_WRITE)};
    if (!hive.h) {
      error = Describe(temp, "cannot open the new hive", errno);
      return false;
    }
    std::string reason;
    for (const StoredKey& root : registry.subkeys) {
      if (!WriteNode(hive.h, hivex_root(hive.h), root, reason)) {
        error = Describe(path, "cannot store the registry: " + reason);
        return false;
      }
    }
    if (hivex_commit(hive.h, nullptr, 0) != 0) {
      error = Describe(temp, "cannot write", errno);
      return false;
    }
  }
  if (!SyncPath(temp, O_RDONLY)) {
    error = Describe(temp, "cannot sync", errno);
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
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

StoredRegistry SnapshotRegistry() {
  StoredRegistry top;
  for (const registry::StoredRoot& root : registry::StoredRoots()) {
    StoredKey content = registry::Snapshot(root.key);
    content.name.assign(root.name, root.name + std::strlen(root.name));
    top.subkeys.push_back(std::move(content));
  }
  return top;
}

void RestoreRegistry(const StoredRegistry& registry) {
  for (const registry::StoredRoot& root : registry::StoredRoots()) {
    StoredKey content;
    for (const StoredKey& child : registry.subkeys)
      if (SameAsciiName(child.name, root.name)) content = child;
    content.name.clear();
    registry::Restore(root.key, content);
  }
}

bool LoadRegistry(const std::string& path, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    testing::ResetRegistry();
    return true;
  }
  StoredRegistry stored;
  if (!ReadHiveFile(path, stored, error)) return false;
  RestoreRegistry(stored);
  return true;
}

bool SaveRegistry(const std::string& path, std::string& error) {
  return WriteHiveFile(path, SnapshotRegistry(), error);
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
  const std::string folder = ParentOf(path);
  struct stat st;
  if (!exclusive && stat(folder.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (exclusive && !MakeFolders(folder, error)) return false;
  std::string lockPath = path + ".lock";
  fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && !exclusive && (errno == EACCES || errno == EROFS)) {
    // A reader of a hive in a folder it may not write to still gets its view; it just cannot
    // keep writers out while it reads, and a writer replaces the file whole anyway.
    return true;
  }
  if (fd < 0) {
    error = Describe(lockPath, "cannot open lock file", errno);
    return false;
  }
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    error = Describe(lockPath, "cannot lock", errno);
    Release();
    return false;
  }
  return true;
}

}  // namespace velmor::host::hive
