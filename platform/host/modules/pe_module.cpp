// One Windows DLL loaded to run (see pe_module.h): PE32 for 32-bit x86 in the 32-bit build,
// PE32+ for x64 in the 64-bit one.
//
// Loading goes: read the headers, map the image (relocated if its base is taken), read its
// tables from the mapped image (TLS, imports, exports, resources) once, give it a static-TLS
// slot, bind every import to the platform's function of that name or to a trap, then set the
// sections' protections. Nothing of the loader reads the image after that. Nothing of the
// DLL runs until Attach, which the module table calls once the module is in its table, so
// that the entry point can already ask for its own file name.
//
// Two kinds of small thunks (pe_thunks.h) are written into an executable page of the
// module's own: an export thunk per named export, handed out by GetProcAddress, and a trap
// per import the platform lacks, which reports "DLL!name" only if the DLL ever calls it;
// loading succeeds either way.
#include "platform/host/modules/pe_module.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/kernel/thread_block.h"
#include "platform/host/modules/pe_api_table.h"
#include "platform/host/modules/pe_thunks.h"
#include "platform/host/text/one_line.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using TlsCallback = void(WINAPI*)(PVOID, DWORD, PVOID);

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ModuleResult BadFormat(const ReadError& error) {
  return ModuleResult::Failure(ERROR_BAD_EXE_FORMAT, error.Message());
}

}  // namespace

PeModule::~PeModule() {
  if (tlsSlot_) RemoveTlsImage(*tlsSlot_);
}

ModuleResult PeModule::Load(std::span<const uint8_t> file, const std::string& path,
                            std::unique_ptr<PeModule>& module) {
  std::unique_ptr<PeModule> loaded(new PeModule);
  PeHeaders headers;
  ReadError readError;
  if (!ReadPeHeaders(file, headers, readError)) return BadFormat(readError);
  std::string error;
  if (!loaded->CheckMachine(headers, error)) return ModuleResult::Failure(ERROR_BAD_EXE_FORMAT, error);
  if (ModuleResult mapped = loaded->image_.Map(file, headers); !mapped.Succeeded()) return mapped;
  if (ModuleResult read = loaded->ReadTables(); !read.Succeeded()) return read;
  if (ModuleResult bound = loaded->Bind(FileName(path)); !bound.Succeeded()) return bound;
  if (!loaded->TakeTlsSlot(error) || !loaded->image_.Protect(error))
    return ModuleResult::Failure(ERROR_NOT_ENOUGH_MEMORY, error);
  module = std::move(loaded);
  return {};
}

bool PeModule::CheckMachine(const PeHeaders& headers, std::string& error) const {
  if (headers.machine == kOwnMachine.machine && headers.pe32Plus == kOwnMachine.pe32Plus) return true;
  char machine[80];
  if (headers.machine != kOwnMachine.machine)
    std::snprintf(machine, sizeof machine, "machine 0x%04X, not %s", headers.machine, kOwnMachine.name);
  else
    std::snprintf(machine, sizeof machine, "machine 0x%04X with a %s optional header", headers.machine,
                  headers.pe32Plus ? "PE32+" : "PE32");
  ReadError refusal;
  refusal.Set(pe::PeHeader::kName, headers.peHeaderOffset, Addressing::kFileOffset, machine);
  error = refusal.Message();
  return false;
}

// The tables the loader needs, read while the image is still all readable. A damaged TLS
// directory refuses the image, as its callbacks would run; damaged exports or resources
// only leave the module without them, as Windows reads those when they are asked for.
ModuleResult PeModule::ReadTables() {
  ReadError error;
  if (!ReadPeTls(image_.View(error), reinterpret_cast<uintptr_t>(image_.Base()), tls_)) return BadFormat(error);
  ReadExports();
  ReadResources();
  return {};
}

void PeModule::ReadExports() {
  ReadError error;
  if (!ReadPeExports(image_.View(error), exports_)) {
    exports_ = PeExports{};  // a damaged table has nothing to give: every lookup misses
    return;
  }
  for (const PeExportName& name : exports_.names) exportsByName_.emplace(name.name, name.index);
}

void PeModule::ReadResources() {
  ReadError error;
  auto resources = std::make_shared<ModuleImage>();
  resources->format = ModuleFormat::Pe;
  resources->machine = image_.Headers().machine;
  resources->mapped = image_.Bytes();
  resources->hasResources = image_.Headers().Directory(kPeResourceDirectory).rva != 0;
  if (ReadPeResources(image_.View(error), resources->resources))
    resources_ = std::move(resources);
  else
    resourcesError_ = error.Message();
}

ModuleResult PeModule::Bind(const std::string& moduleName) {
  ReadError readError;
  std::vector<PeImportedDll> imports;
  if (!ReadPeImports(image_.View(readError), imports)) return BadFormat(readError);
  std::vector<PeImportedFunction> unbound;
  std::vector<std::string> unboundNames;  // "KERNEL32.dll!Beep"
  for (const PeImportedDll& dll : imports) {
    for (const PeImportedFunction& function : dll.functions) {
      void* address = function.name.empty() ? nullptr : FindPlatformExport(dll.name, function.name);
      if (address != nullptr) {
        image_.Bind(function.slotRva, reinterpret_cast<uintptr_t>(address));
        continue;
      }
      unbound.push_back(function);
      unboundNames.push_back(dll.name + "!" +
                             (function.name.empty() ? "#" + std::to_string(function.ordinal) : function.name));
    }
  }
  std::string error;
  if (!MakeThunks(moduleName, unbound, unboundNames, error))
    return ModuleResult::Failure(ERROR_NOT_ENOUGH_MEMORY, error);
  return {};
}

bool PeModule::MakeThunks(const std::string& moduleName, const std::vector<PeImportedFunction>& unbound,
                          const std::vector<std::string>& unboundNames, std::string& error) {
  std::vector<uint32_t> targets;  // the named exports' RVAs, each once
  for (const auto& [name, index] : exportsByName_)
    if (const std::optional<uint32_t> rva = ExportAddress(index);
        rva && exportThunks_.emplace(*rva, nullptr).second)
      targets.push_back(*rva);
  const size_t needed = kThunkSize * (targets.size() + unbound.size());
  if (needed == 0) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = (needed + page - 1) / page * page;
  thunks_ =
      UniqueMapping(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), length);
  if (!thunks_) {
    error = "no room for the module's thunks";
    return false;
  }
  uint8_t* next = thunks_.Get();
  for (uint32_t rva : targets) {
    WriteExportThunk(next, image_.Base() + rva);
    exportThunks_[rva] = next;
    next += kThunkSize;
  }
  trapMessages_.reserve(unbound.size());  // the traps point into these strings
  for (size_t i = 0; i < unbound.size(); ++i) {
    trapMessages_.push_back(text::OneLine("velmor: " + moduleName + " called " + unboundNames[i] +
                                          ", which this platform does not provide") +
                            "\n");
    WriteTrap(next, trapMessages_.back().c_str());
    // Import slots lie in a section still writable at this point of loading.
    image_.Bind(unbound[i].slotRva, reinterpret_cast<uintptr_t>(next));
    next += kThunkSize;
  }
  if (mprotect(thunks_.Get(), thunks_.Length(), PROT_READ | PROT_EXEC) != 0) {
    error = std::string("cannot make the module's thunks executable: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Each thread block made from now on gets a copy of the image's TLS template, and so does
// every live one; the slot's number goes where the image's TLS directory says.
bool PeModule::TakeTlsSlot(std::string& error) {
  if (tls_.indexAddress == 0) return true;
  const uint64_t base = reinterpret_cast<uintptr_t>(image_.Base());
  const uint8_t* templateData = image_.Base() + (tls_.templateStart - base);
  const auto templateSize = static_cast<uint32_t>(tls_.templateEnd - tls_.templateStart);
  uint32_t slot = 0;
  if (!AddTlsImage(templateData, templateSize, tls_.zeroFill, slot)) {
    error = "all " + std::to_string(kTlsSlotCount) + " static TLS slots are taken";
    return false;
  }
  tlsSlot_ = slot;
  std::memcpy(image_.Base() + (tls_.indexAddress - base), &slot, 4);
  return true;
}

bool PeModule::Attach() {
  if (!EnsureThreadBlock()) {
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  uint8_t* base = image_.Base();
  for (uint64_t callback : tls_.callbacks)
    reinterpret_cast<TlsCallback>(static_cast<uintptr_t>(callback))(base, DLL_PROCESS_ATTACH, nullptr);
  attached_ = true;
  const uint32_t entryPoint = image_.Headers().entryPoint;
  if (entryPoint == 0) return true;
  auto entry = reinterpret_cast<EntryPoint>(base + entryPoint);
  if (entry(Handle(), DLL_PROCESS_ATTACH, nullptr)) return true;
  // Refused: detached again at once, as Windows does.
  Detach(nullptr);
  SetLastError(ERROR_DLL_INIT_FAILED);
  return false;
}

void PeModule::Detach(LPVOID reserved) {
  if (!attached_) return;
  attached_ = false;
  if (!EnsureThreadBlock()) return;  // the detaching thread may not be the attaching one
  uint8_t* base = image_.Base();
  const uint32_t entryPoint = image_.Headers().entryPoint;
  if (entryPoint != 0) reinterpret_cast<EntryPoint>(base + entryPoint)(Handle(), DLL_PROCESS_DETACH, reserved);
  for (uint64_t callback : tls_.callbacks)
    reinterpret_cast<TlsCallback>(static_cast<uintptr_t>(callback))(base, DLL_PROCESS_DETACH, reserved);
}

std::optional<uint32_t> PeModule::ExportAddress(uint32_t index) const {
  if (index >= exports_.functions.size()) return std::nullopt;
  const uint32_t rva = exports_.functions[index];
  if (rva == 0 || rva >= image_.Size()) return std::nullopt;
  const PeDirectory& directory = image_.Headers().Directory(kPeExportDirectory);
  if (rva >= directory.rva && rva - directory.rva < directory.size) return std::nullopt;
  return rva;
}

void* PeModule::Export(const char* name, WORD ordinal) const {
  uint32_t index = 0;
  if (name != nullptr) {
    auto found = exportsByName_.find(std::string_view(name));
    if (found == exportsByName_.end()) return nullptr;
    index = found->second;
  } else {
    if (ordinal < exports_.ordinalBase) return nullptr;
    index = ordinal - exports_.ordinalBase;
  }
  const std::optional<uint32_t> rva = ExportAddress(index);
  if (!rva) return nullptr;
  auto thunk = exportThunks_.find(*rva);
  return thunk != exportThunks_.end() ? thunk->second : image_.Base() + *rva;
}

bool PeModule::Resources(std::shared_ptr<const ModuleImage>& resources, std::string& error) const {
  if (!resources_) {
    error = resourcesError_;
    return false;
  }
  resources = resources_;
  return true;
}

}  // namespace velmor::host
