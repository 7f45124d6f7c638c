// The host's module loader: the stand-in for LoadLibrary and its relatives.
//
// A code module is a host shared object opened with dlopen; like a Windows DLL it is
// attached once (its exported DllMain gets DLL_PROCESS_ATTACH) however often it is loaded,
// and detached and closed at the last FreeLibrary. A data module is a file read whole for
// its resources, none of its code run. "oleaut32.dll" is built in: the host platform itself
// plays that system library. A Windows DLL (a PE file) is loaded by our own loader
// (pe_module.cpp) and counted the same way; its handle is its image base, as on Windows.
// Other handles are values of our own, never addresses; every handle is looked up in the
// table before use, so a stale one is recognised instead of being dereferenced.
//
// A module asked for again is found in the table, as Windows finds a loaded DLL: first by
// the path it was asked by, before any file is touched, then by the file's identity (device
// and inode: a link, another spelling of the path), before the file is opened and read. Only
// a file not loaded yet is read, once: its first bytes say whose it is to load, a Windows
// DLL is mapped from the bytes read, and a host module's headers are checked before the
// dynamic linker maps it.
//
// When the process ends, every module still attached gets DLL_PROCESS_DETACH (with a
// reserved argument that is not null, as Windows gives it then), the last attached first;
// nothing is unloaded then.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/kernel/failure_text.h"
#include "platform/host/modules/module_table.h"
#include "platform/host/modules/pe_module.h"
#include "platform/host/modules/resource_formats.h"
#include "platform/host/testing.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

using DllMainRoutine = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

enum class ModuleKind { Code, Data, BuiltIn, Pe };

// A file by its identity on this machine.
using FileIdentity = std::pair<dev_t, ino_t>;

// DllMain's reserved argument at DLL_PROCESS_DETACH: null when the module is freed, and not
// null when the process is ending.
const LPVOID kProcessEnding = reinterpret_cast<LPVOID>(1);

struct ModuleRecord {
  ModuleKind kind = ModuleKind::Data;
  std::string path;
  UniqueLibrary library;         // a code module
  std::unique_ptr<PeModule> pe;  // a loaded Windows DLL
  long references = 1;
  // Code and PE modules: when the module finished attaching, counted over the process, so
  // that the process's end detaches the last attached first; 0 while it is not attached.
  uint64_t attachOrder = 0;
  // Data modules; code modules once read; PE modules as they were loaded (null when their
  // resource directory is damaged).
  std::shared_ptr<const ModuleImage> image;
  // Code and PE modules: the paths it has been asked by (its keys in `byPath`), and its file.
  std::vector<std::string> askedPaths;
  std::optional<FileIdentity> file;
};

// Looks paths up by view, without making a string of the name asked for.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};

struct ModuleTable {
  // Held while modules attach and detach, as Windows holds its loader lock: a DllMain that
  // loads or asks about modules itself re-enters on the same thread.
  std::recursive_mutex lock;
  std::map<uintptr_t, ModuleRecord> modules;
  // The loaded code and PE modules by an absolute path they were asked by, and by file.
  std::unordered_map<std::string, uintptr_t, PathHash, std::equal_to<>> byPath;
  std::map<FileIdentity, uintptr_t> byFile;
  std::map<uintptr_t, std::string> mappedPaths;
  // Windows path (folded: lower case, '\\' as separator) -> the file of this machine, and
  // that file's absolute path -> the Windows path as given.
  std::map<std::string, std::string> aliasFiles;
  std::map<std::string, std::string> aliasNames;
  std::shared_ptr<const ModuleImage> executableImage;
  uintptr_t nextHandle = 1;
  uint64_t attachCount = 0;
  bool detachAtExit = false;  // the exit handler is registered
};

ModuleTable& Table() {
  static ModuleTable* table = new ModuleTable;  // outlives modules detached at exit
  return *table;
}

constexpr char kBuiltInOleAut[] = "oleaut32.dll";

HMODULE NewHandle(ModuleTable& table, ModuleKind kind) {
  // Distinct, never reused, and far from zero; the low bits tell data from code as a
  // reader of a dump would want.
  uintptr_t value = 0;
  do {  // never the base of a loaded PE image
    value = (table.nextHandle++ << 16) | (kind == ModuleKind::Data ? 2 : 0);
  } while (table.modules.count(value) != 0);
  return reinterpret_cast<HMODULE>(value);
}

ModuleRecord* Find(ModuleTable& table, HMODULE module) {
  auto found = table.modules.find(reinterpret_cast<uintptr_t>(module));
  return found == table.modules.end() ? nullptr : &found->second;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute.lexically_normal().string();
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool NamesBuiltInOleAut(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto same = [name](std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      if (c != wanted[i]) return false;
    }
    return true;
  };
  return same(kBuiltInOleAut) || same("oleaut32");
}

std::string FoldWindowsPath(const std::string& path) {
  std::string folded = Lower(path);
  for (char& c : folded)
    if (c == '/') c = '\\';
  return folded;
}

// The real file behind an aliased Windows path, else the name as given; the table's lock held.
std::string Resolved(const ModuleTable& table, const char* fileName) {
  if (table.aliasFiles.empty()) return fileName;
  auto found = table.aliasFiles.find(FoldWindowsPath(fileName));
  return found == table.aliasFiles.end() ? std::string(fileName) : found->second;
}

// Whether `path` is absolute and already in normal form (no empty, "." or ".." component),
// so that it is its own key without being worked out again.
bool IsNormalAbsolute(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

HMODULE AddReference(ModuleRecord& record, uintptr_t handle) {
  ++record.references;
  return reinterpret_cast<HMODULE>(handle);
}

// Notes that the loaded module `handle` answers to `path` (absolute) and to its file.
void Remember(ModuleTable& table, uintptr_t handle, const std::string& path, std::optional<FileIdentity> file) {
  ModuleRecord& record = table.modules.at(handle);
  if (table.byPath.emplace(path, handle).second) record.askedPaths.push_back(path);
  if (file && !record.file && table.byFile.emplace(*file, handle).second) record.file = file;
}

void Forget(ModuleTable& table, const ModuleRecord& record) {
  for (const std::string& path : record.askedPaths) table.byPath.erase(path);
  if (record.file) table.byFile.erase(*record.file);
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// The loaded code or PE module that a path names, by the path and then by the file; null
// for a bare name (the loader searches for that) and for a file not loaded yet. The lookup
// by path touches no file.
HMODULE FindLoaded(ModuleTable& table, const std::string& file) {
  if (file.find('/') == std::string::npos) return nullptr;
  const std::string absolute = IsNormalAbsolute(file) ? std::string() : AbsolutePath(file);
  const std::string& key = absolute.empty() ? file : absolute;
  if (auto found = table.byPath.find(key); found != table.byPath.end())
    return AddReference(table.modules.at(found->second), found->second);
  const std::optional<FileIdentity> identity = IdentityOf(file);
  if (!identity) return nullptr;
  auto found = table.byFile.find(*identity);
  if (found == table.byFile.end()) return nullptr;
  Remember(table, found->second, key, identity);
  return AddReference(table.modules.at(found->second), found->second);
}

std::string ExecutablePath() {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

std::string PlatformLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PlatformLibraryPath), &info) && info.dli_fname)
    return AbsolutePath(info.dli_fname);
  return kBuiltInOleAut;
}

HMODULE LoadBuiltIn(ModuleTable& table) {
  for (auto& [handle, record] : table.modules) {
    if (record.kind == ModuleKind::BuiltIn) {
      ++record.references;
      return reinterpret_cast<HMODULE>(handle);
    }
  }
  HMODULE handle = NewHandle(table, ModuleKind::BuiltIn);
  ModuleRecord record;
  record.kind = ModuleKind::BuiltIn;
  record.path = PlatformLibraryPath();
  table.modules.emplace(reinterpret_cast<uintptr_t>(handle), std::move(record));
  return handle;
}

DllMainRoutine DllMainOf(const ModuleRecord& record) {
  return reinterpret_cast<DllMainRoutine>(dlsym(record.library.Get(), "DllMain"));
}

void Attached(ModuleTable& table, ModuleRecord& record);

// DLL_PROCESS_DETACH to a module attached; `reserved` as DllMain is given it.
void Detach(ModuleRecord& record, uintptr_t handle, LPVOID reserved) {
  if (record.attachOrder == 0) return;
  record.attachOrder = 0;
  if (record.kind == ModuleKind::Pe) {
    record.pe->Detach(reserved);
  } else if (DllMainRoutine dllMain = DllMainOf(record)) {
    dllMain(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, reserved);
  }
}

// The error a dlopen that failed stands for: the file was checked whole before, so a
// segment that cannot be mapped means no room; a file that exists is no module; else none
// was found.
DWORD DlopenError(const char* fileName, const std::string& dlopenText) {
  if (dlopenText.find("failed to map segment") != std::string::npos ||
      dlopenText.find("annot allocate memory") != std::string::npos)
    return ERROR_NOT_ENOUGH_MEMORY;
  struct stat status {};
  const bool isPath = std::strchr(fileName, '/') != nullptr;
  return isPath && stat(fileName, &status) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND;
}

// A host module, by dlopen. `file` is the file as opened here (not when it could not be),
// read only to check its headers: the dynamic linker finds the module itself.
HMODULE LoadCode(ModuleTable& table, const char* fileName, const UniqueFd& file) {
  // A truncated file would crash inside dlopen; it is refused before anything is mapped.
  if (std::string error; file && !CheckElfModuleFile(file.Get(), error)) {
    SetLastFailureText(std::move(error));
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  UniqueLibrary library(dlopen(fileName, RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    const char* why = dlerror();
    SetLastFailureText(why != nullptr ? why : "");
    SetLastError(DlopenError(fileName, LastFailureText()));
    return nullptr;
  }
  for (auto& [handle, record] : table.modules) {
    // dlopen counted this load too, and closing `library` takes that back: our own count is
    // the one that matters.
    if (record.kind == ModuleKind::Code && record.library.Get() == library.Get())
      return AddReference(record, handle);
  }
  std::string path = fileName;
  link_map* map = nullptr;
  if (dlinfo(library.Get(), RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) path = map->l_name;

  HMODULE handle = NewHandle(table, ModuleKind::Code);
  const auto key = reinterpret_cast<uintptr_t>(handle);
  ModuleRecord& record = table.modules[key];
  record.kind = ModuleKind::Code;
  record.path = AbsolutePath(path);
  record.library = std::move(library);
  DllMainRoutine dllMain = DllMainOf(record);
  if (dllMain && !dllMain(handle, DLL_PROCESS_ATTACH, nullptr)) {
    // A module that refuses to attach is detached and unloaded again at once.
    dllMain(handle, DLL_PROCESS_DETACH, nullptr);
    table.modules.erase(key);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  Attached(table, table.modules.at(key));
  return handle;
}

// A Windows DLL, mapped by our own loader from the bytes of `file`, of which `start` has
// been read.
HMODULE LoadPe(ModuleTable& table, const std::string& fileName, const UniqueFd& file, std::vector<uint8_t> start) {
  ModuleResult result = ReadRestOfFile(file.Get(), start);
  std::unique_ptr<PeModule> module;
  if (result.Succeeded()) result = PeModule::Load(start, fileName, module);
  if (!result.Succeeded()) {
    SetLastFailureText(std::move(result.error));
    SetLastError(result.code);
    return nullptr;
  }
  HMODULE handle = module->Handle();
  const auto key = reinterpret_cast<uintptr_t>(handle);
  ModuleRecord& record = table.modules[key];
  record.kind = ModuleKind::Pe;
  record.path = AbsolutePath(fileName);
  record.pe = std::move(module);
  std::string ignored;  // a damaged resource directory is reported when asked for
  (void)record.pe->Resources(record.image, ignored);
  PeModule* loaded = record.pe.get();
  if (!loaded->Attach()) {
    const DWORD attachError = GetLastError();
    table.modules.erase(key);
    SetLastError(attachError);
    return nullptr;
  }
  Attached(table, table.modules.at(key));
  return handle;
}

// The file `fileName` names, opened once: a PE image is this loader's to map, anything else
// the dynamic linker's. A Windows DLL loaded already under another name is found by the
// file's identity.
HMODULE LoadFile(ModuleTable& table, const std::string& fileName) {
  UniqueFd file(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> start(2);
  if (!file || read(file.Get(), start.data(), start.size()) != static_cast<ssize_t>(start.size()) ||
      !LooksLikePe(start))
    return LoadCode(table, fileName.c_str(), file);
  struct stat status {};
  if (fstat(file.Get(), &status) == 0) {
    auto loaded = table.byFile.find(FileIdentity{status.st_dev, status.st_ino});
    if (loaded != table.byFile.end()) return AddReference(table.modules.at(loaded->second), loaded->second);
  }
  return LoadPe(table, fileName, file, std::move(start));
}

// Every module still attached gets DLL_PROCESS_DETACH, the last attached first, as Windows
// detaches the DLLs of a process that ends. Modules stay mapped: the process is going.
// Registered to run at exit when the first module attaches, so that it runs before the
// destructors of whatever the program made before that, which a DllMain may still reach.
void DetachAtExit() {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  for (;;) {
    // A DllMain may load or free modules itself, so the table is looked at afresh each time.
    auto last = table.modules.end();
    for (auto at = table.modules.begin(); at != table.modules.end(); ++at)
      if (at->second.attachOrder != 0 &&
          (last == table.modules.end() || at->second.attachOrder > last->second.attachOrder))
        last = at;
    if (last == table.modules.end()) return;
    Detach(last->second, last->first, kProcessEnding);
  }
}

void Attached(ModuleTable& table, ModuleRecord& record) {
  record.attachOrder = ++table.attachCount;
  if (table.detachAtExit) return;
  table.detachAtExit = std::atexit(DetachAtExit) == 0;
}

// A name as GetModuleHandleA matches it against a loaded module's path: its file name, in
// lower case, without ".dll".
std::string ModuleKey(const std::string& path) {
  std::string name = path;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  name = Lower(name);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  return name;
}

HMODULE LoadData(ModuleTable& table, const char* fileName) {
  auto image = std::make_shared<ModuleImage>();
  ModuleResult read = ReadModuleFile(fileName, *image);
  if (!read.Succeeded()) {
    SetLastFailureText(std::move(read.error));
    SetLastError(read.code);
    return nullptr;
  }
  HMODULE handle = NewHandle(table, ModuleKind::Data);
  ModuleRecord record;
  record.kind = ModuleKind::Data;
  record.path = AbsolutePath(fileName);
  record.image = std::move(image);
  table.modules.emplace(reinterpret_cast<uintptr_t>(handle), std::move(record));
  return handle;
}

// A module file's resources, read for a handle that has none yet; null, with the thread's
// last error and failure text set, when it cannot be read.
std::shared_ptr<const ModuleImage> ReadImage(const std::string& path) {
  auto image = std::make_shared<ModuleImage>();
  ModuleResult read = ReadModuleFile(path.c_str(), *image);
  if (read.Succeeded()) return image;
  SetLastFailureText(std::move(read.error));
  SetLastError(read.code);
  return nullptr;
}

}  // namespace

std::shared_ptr<const ModuleImage> ModuleResourceImage(HMODULE module) {
  ClearLastFailureText();
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  if (module == nullptr) {
    if (!table.executableImage) table.executableImage = ReadImage(ExecutablePath());
    return table.executableImage;
  }
  ModuleRecord* record = Find(table, module);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (record->kind == ModuleKind::BuiltIn) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  if (record->kind == ModuleKind::Pe) {
    // Read from its image as it was loaded; a damaged directory says so each time.
    std::string error;
    if (!record->image && !record->pe->Resources(record->image, error)) {
      SetLastFailureText(std::move(error));
      SetLastError(ERROR_BAD_EXE_FORMAT);
    }
    return record->image;
  }
  if (!record->image) record->image = ReadImage(record->path);
  return record->image;
}

void AliasModulePath(const std::string& windowsPath, const std::string& realPath) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  const std::string real = AbsolutePath(realPath);
  table.aliasFiles[FoldWindowsPath(windowsPath)] = real;
  table.aliasNames[real] = windowsPath;
}

void ClearModulePathAliases() {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  table.aliasFiles.clear();
  table.aliasNames.clear();
}

std::string ResolveModulePath(const std::string& path) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  return Resolved(table, path.c_str());
}

namespace test_hooks {

void MapModulePath(HMODULE module, const char* path) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  table.mappedPaths[reinterpret_cast<uintptr_t>(module)] = path ? path : "";
}

void UnmapModulePath(HMODULE module) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  table.mappedPaths.erase(reinterpret_cast<uintptr_t>(module));
}

}  // namespace test_hooks
}  // namespace velmor::host

using namespace velmor::host;

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ClearLastFailureText();
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  if (NamesBuiltInOleAut(fileName)) return LoadBuiltIn(table);
  const std::string file = Resolved(table, fileName);
  if (HMODULE loaded = FindLoaded(table, file)) return loaded;
  HMODULE loaded = LoadFile(table, file);
  if (loaded == nullptr) return nullptr;
  const auto handle = reinterpret_cast<uintptr_t>(loaded);
  const std::string& path = table.modules.at(handle).path;
  Remember(table, handle, path, IdentityOf(path));
  if (file.find('/') != std::string::npos) Remember(table, handle, AbsolutePath(file), std::nullopt);
  return loaded;
}

HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  constexpr DWORD asData =
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if ((flags & asData) == 0) return LoadLibraryA(fileName);
  ClearLastFailureText();
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  return LoadData(table, Resolved(table, fileName).c_str());
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  ModuleRecord* record = Find(table, module);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--record->references > 0) return TRUE;
  Forget(table, *record);
  const auto key = reinterpret_cast<uintptr_t>(module);
  Detach(*record, key, nullptr);
  table.modules.erase(key);  // which closes the library, or unmaps the image
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  if (ModuleRecord* record = module ? Find(table, module) : nullptr; record && record->kind == ModuleKind::Pe) {
    // A Windows DLL exports by name and by ordinal.
    const bool byOrdinal = IS_INTRESOURCE(name);
    void* address =
        record->pe->Export(byOrdinal ? nullptr : name, byOrdinal ? LOWORD(reinterpret_cast<ULONG_PTR>(name)) : 0);
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
  }
  if (name == nullptr || IS_INTRESOURCE(name)) {
    // Lookup by ordinal: host modules export by name only.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* address = nullptr;
  if (module == nullptr) {
    address = dlsym(RTLD_DEFAULT, name);
  } else {
    ModuleRecord* record = Find(table, module);
    if (record == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (record->kind == ModuleKind::Code) {
      address = dlsym(record->library.Get(), name);
    } else if (record->kind == ModuleKind::BuiltIn && std::strcmp(name, "UnRegisterTypeLib") == 0) {
      address = reinterpret_cast<void*>(&UnRegisterTypeLib);
    }
  }
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  ModuleTable& table = Table();
  std::lock_guard guard(table.lock);
  if (name == nullptr) {
    // The process's executable, which the resource functions know as the null handle.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const bool isPath = std::strchr(name, '/') != nullptr;
  const std::string wanted = isPath ? AbsolutePath(name) : ModuleKey(name);
  for (auto& [handle, record] : table.modules) {
    if (record.kind == ModuleKind::Data) continue;
    const std::string candidate = record.kind == ModuleKind::BuiltIn ? "oleaut32"
                                  : isPath                           ? record.path
                                                                     : ModuleKey(record.path);
    if (candidate == wanted) return reinterpret_cast<HMODULE>(handle);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path;
  {
    ModuleTable& table = Table();
    std::lock_guard guard(table.lock);
    auto mapped = table.mappedPaths.find(reinterpret_cast<uintptr_t>(module));
    if (mapped != table.mappedPaths.end()) {
      path = mapped->second;
    } else if (module == nullptr) {
      path = ExecutablePath();
    } else if (ModuleRecord* record = Find(table, module)) {
      path = record->path;
      if (auto alias = table.aliasNames.find(path); alias != table.aliasNames.end()) path = alias->second;
    } else {
      // Not one of our handles: an address inside a loaded object names that object.
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(module), &info) && info.dli_fname && *info.dli_fname)
        path = AbsolutePath(info.dli_fname);
    }
  }
  if (path.empty()) {
    if (fileName && size > 0) *fileName = '\0';
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  // Cut short as Windows does: size - 1 characters, a terminator, and the buffer's size.
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
