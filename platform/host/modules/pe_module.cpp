// One Windows DLL loaded to run (see pe_module.h): PE32 for 32-bit x86 in the 32-bit build,
// PE32+ for x64 in the 64-bit one.
//
// Loading goes: read the headers, map the image (relocated if its base is taken), read its
// TLS directory and give it a static-TLS slot, bind every import to the platform's function
// of that name or to a trap, then set the sections' protections. Nothing of the DLL runs
// until Attach, which the module table calls once the module is in its table, so that the
// entry point can already ask for its own file name.
//
// Two kinds of small thunks are written into an executable page of the module's own:
// - an export thunk per named export, handed out by GetProcAddress: if the calling thread
//   has no thread block of its own yet (on %fs for 32-bit code, %gs for x64 code), it gives
//   the thread its block, then jumps to the export. A thread that reaches the DLL through an
//   export thus always has its block.
// - a trap per import the platform lacks: it reports "DLL!name" and ends the process with a
//   failure status, only if the DLL ever calls it; loading succeeds either way.
#include "platform/host/modules/pe_module.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/host/kernel/thread_block.h"
#include "platform/host/modules/pe_api_table.h"
#include "platform/host/text/one_line.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using TlsCallback = void(WINAPI*)(PVOID, DWORD, PVOID);

// The machine this process runs images of, and the kind of optional header they have.
#if defined(__i386__)
constexpr uint16_t kOwnMachine = kMachineI386;
constexpr bool kOwnPe32Plus = false;
constexpr const char* kOwnMachineName = "a 32-bit x86 image";
constexpr size_t kThunkSize = 32;
#else
constexpr uint16_t kOwnMachine = kMachineAmd64;
constexpr bool kOwnPe32Plus = true;
constexpr const char* kOwnMachineName = "an x64 image";
constexpr size_t kThunkSize = 96;
#endif

// Called from an export thunk, whose caller's stack may be aligned only to 4 bytes as
// 32-bit Windows code keeps it. On x64 it keeps the registers the Windows convention has a
// function keep; the thunk keeps the argument registers.
__attribute__((force_align_arg_pointer, used)) void WINAPI EnterFromThunk() { EnsureThreadBlock(); }

// Called from a trap: the DLL called an import this platform does not provide.
[[noreturn]] __attribute__((force_align_arg_pointer, used)) void MissingImportCalled(const char* message) {
  std::fputs(message, stderr);
  std::fflush(nullptr);
  _exit(1);
}

#if defined(__i386__)
void PutRelative(uint8_t* at, const void* target) {
  const auto from = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at + 4));
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)) - from;
  std::memcpy(at, &value, 4);
}

// A thread may enter with no block of its own in two ways: %fs still zero as glibc leaves
// it, or a selector inherited from the thread that created it (selectors are copied into a
// new thread, and the LDT is the whole process's). So the thunk goes straight to the export
// only when %fs is an LDT selector whose block names this thread (its glibc thread pointer
// %gs:0) as owner; otherwise it calls EnterFromThunk first:
//      mov %fs,%eax;  test $4,%al;  jz 1f
//      mov %gs:0,%eax;  cmp %fs:OWNER,%eax;  je 2f
//   1: call EnterFromThunk
//   2: jmp target
void WriteExportThunk(uint8_t* at, const void* target) {
  const uint8_t code[] = {
      0x8C, 0xE0,                                // mov %fs,%eax
      0xA8, 0x04,                                // test $4,%al
      0x74, 0x0F,                                // jz call
      0x65, 0xA1, 0x00, 0x00, 0x00, 0x00,        // mov %gs:0,%eax
      0x64, 0x3B, 0x05, 0x00, 0x00, 0x00, 0x00,  // cmp %fs:OWNER,%eax
      0x74, 0x05,                                // je jmp
      0xE8, 0x00, 0x00, 0x00, 0x00,              // call EnterFromThunk
      0xE9, 0x00, 0x00, 0x00, 0x00,              // jmp target
  };
  static_assert(sizeof code <= kThunkSize);
  std::memcpy(at, code, sizeof code);
  std::memcpy(at + 15, &kThreadBlockOwnerOffset, 4);
  PutRelative(at + 22, reinterpret_cast<const void*>(&EnterFromThunk));
  PutRelative(at + 27, target);
}

// push $message; call MissingImportCalled; int3
void WriteTrap(uint8_t* at, const char* message) {
  at[0] = 0x68;
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(message));
  std::memcpy(at + 1, &value, 4);
  at[5] = 0xE8;
  PutRelative(at + 6, reinterpret_cast<const void*>(&MissingImportCalled));
  at[10] = 0xCC;
}

#elif defined(__x86_64__)

void PutAddress(uint8_t* at, const void* target) {
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target));
  std::memcpy(at, &value, 8);
}

// The block is %gs-based and its owner is not visible from the thread's registers (a new
// thread inherits its creator's %gs base), so every call through the thunk asks the
// platform, which keeps each thread's block in its own thread-local data. The call must
// leave the export's arguments as they came: rcx, rdx, r8, r9 and xmm0 to xmm3.
//      push %rcx; push %rdx; push %r8; push %r9
//      sub $0x68,%rsp                      (32 bytes of home space, 64 for xmm0-3, aligned)
//      movups %xmm0..3, 0x20..0x50(%rsp)
//      movabs $EnterFromThunk,%rax; call *%rax
//      movups 0x20..0x50(%rsp), %xmm0..3
//      add $0x68,%rsp; pop %r9; pop %r8; pop %rdx; pop %rcx
//      movabs $target,%rax; jmp *%rax
void WriteExportThunk(uint8_t* at, const void* target) {
  const uint8_t code[] = {
      0x51, 0x52, 0x41, 0x50, 0x41, 0x51,                          // push rcx, rdx, r8, r9
      0x48, 0x83, 0xEC, 0x68,                                      // sub $0x68,%rsp
      0x0F, 0x11, 0x44, 0x24, 0x20, 0x0F, 0x11, 0x4C, 0x24, 0x30,  // movups %xmm0, %xmm1
      0x0F, 0x11, 0x54, 0x24, 0x40, 0x0F, 0x11, 0x5C, 0x24, 0x50,  // movups %xmm2, %xmm3
      0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,     // movabs $EnterFromThunk,%rax
      0xFF, 0xD0,                                                  // call *%rax
      0x0F, 0x10, 0x44, 0x24, 0x20, 0x0F, 0x10, 0x4C, 0x24, 0x30,  // movups to %xmm0, %xmm1
      0x0F, 0x10, 0x54, 0x24, 0x40, 0x0F, 0x10, 0x5C, 0x24, 0x50,  // movups to %xmm2, %xmm3
      0x48, 0x83, 0xC4, 0x68,                                      // add $0x68,%rsp
      0x41, 0x59, 0x41, 0x58, 0x5A, 0x59,                          // pop r9, r8, rdx, rcx
      0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,     // movabs $target,%rax
      0xFF, 0xE0,                                                  // jmp *%rax
  };
  static_assert(sizeof code <= kThunkSize);
  std::memcpy(at, code, sizeof code);
  PutAddress(at + 32, reinterpret_cast<const void*>(&EnterFromThunk));
  PutAddress(at + 74, target);
}

// movabs $message,%rdi; and $-16,%rsp; movabs $MissingImportCalled,%rax; call *%rax; int3
void WriteTrap(uint8_t* at, const char* message) {
  const uint8_t code[] = {
      0x48, 0xBF, 0,    0,    0, 0, 0, 0, 0, 0,  // movabs $message,%rdi
      0x48, 0x83, 0xE4, 0xF0,                    // and $-16,%rsp
      0x48, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0,  // movabs $MissingImportCalled,%rax
      0xFF, 0xD0,                                // call *%rax
      0xCC,                                      // int3
  };
  static_assert(sizeof code <= kThunkSize);
  std::memcpy(at, code, sizeof code);
  PutAddress(at + 2, message);
  PutAddress(at + 16, reinterpret_cast<const void*>(&MissingImportCalled));
}

#endif

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

DWORD ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return ERROR_FILE_NOT_FOUND;
  bytes.assign(std::istreambuf_iterator<char>(file), {});
  return ERROR_SUCCESS;
}

}  // namespace

bool FileLooksLikePe(const char* path) {
  std::ifstream file(path, std::ios::binary);
  char magic[2] = {};
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

PeModule::~PeModule() {
  if (hasTlsSlot_) RemoveTlsImage(tlsSlot_);
  if (thunks_ != nullptr) munmap(thunks_, thunksSize_);
}

DWORD PeModule::Prepare(const std::string& path, std::unique_ptr<PeModule>& module, std::string& problem) {
  std::vector<uint8_t> bytes;
  if (DWORD error = ReadWholeFile(path, bytes); error != ERROR_SUCCESS) return error;
  std::unique_ptr<PeModule> loaded(new PeModule);
  if (DWORD error = ReadPeLayout(bytes, loaded->layout_, problem); error != ERROR_SUCCESS) return error;
  const PeLayout& layout = loaded->layout_;
  if (layout.machine != kOwnMachine || layout.pe32Plus != kOwnPe32Plus) {
    char machine[80];
    if (layout.machine != kOwnMachine)
      std::snprintf(machine, sizeof machine, "machine 0x%04X, not %s", layout.machine, kOwnMachineName);
    else
      std::snprintf(machine, sizeof machine, "machine 0x%04X with a %s optional header", layout.machine,
                    layout.pe32Plus ? "PE32+" : "PE32");
    ReadError error;
    error.Set(pe::PeHeader::kName, layout.peHeaderOffset, Addressing::kFileOffset, machine);
    problem = error.Message();
    return ERROR_BAD_EXE_FORMAT;
  }
  if (DWORD error = loaded->image_.Map(bytes, loaded->layout_, problem); error != ERROR_SUCCESS) return error;
  if (!loaded->image_.ReadTls(loaded->tls_, problem)) return ERROR_BAD_EXE_FORMAT;
  if (DWORD error = loaded->Bind(FileName(path), problem); error != ERROR_SUCCESS) return error;

  const PeTls& tls = loaded->tls_;
  if (tls.indexAddress != 0) {
    const uint64_t base = reinterpret_cast<uintptr_t>(loaded->image_.Base());
    const uint8_t* templateData = loaded->image_.Base() + (tls.templateStart - base);
    const auto templateSize = static_cast<uint32_t>(tls.templateEnd - tls.templateStart);
    if (!AddTlsImage(templateData, templateSize, tls.zeroFill, loaded->tlsSlot_)) return ERROR_NOT_ENOUGH_MEMORY;
    loaded->hasTlsSlot_ = true;
    std::memcpy(loaded->image_.Base() + (tls.indexAddress - base), &loaded->tlsSlot_, 4);
  }
  if (!loaded->image_.Protect()) return ERROR_NOT_ENOUGH_MEMORY;
  module = std::move(loaded);
  return ERROR_SUCCESS;
}

DWORD PeModule::Bind(const std::string& moduleName, std::string& problem) {
  std::vector<PeImport> imports;
  if (!image_.ReadImports(imports, problem)) return ERROR_BAD_EXE_FORMAT;
  std::vector<PeImport> unbound;
  for (const PeImport& import : imports) {
    void* address = import.name.empty() ? nullptr : FindPlatformExport(import.dll, import.name);
    if (address == nullptr) {
      unbound.push_back(import);
      missing_.push_back(import.dll + "!" +
                         (import.name.empty() ? "#" + std::to_string(import.ordinal) : import.name));
      continue;
    }
    image_.Bind(import, reinterpret_cast<uintptr_t>(address));
  }
  if (!MakeThunks(moduleName, unbound)) return ERROR_NOT_ENOUGH_MEMORY;
  return ERROR_SUCCESS;
}

bool PeModule::MakeThunks(const std::string& moduleName, const std::vector<PeImport>& unbound) {
  const auto exports = image_.NamedExports();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t needed = kThunkSize * (exports.size() + unbound.size());
  if (needed == 0) return true;
  thunksSize_ = (needed + page - 1) / page * page;
  void* at = mmap(nullptr, thunksSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  thunks_ = at;
  auto* next = static_cast<uint8_t*>(at);
  for (const auto& [name, rva] : exports) {
    if (exportThunks_.count(rva)) continue;
    WriteExportThunk(next, image_.Base() + rva);
    exportThunks_[rva] = next;
    next += kThunkSize;
  }
  trapMessages_.reserve(unbound.size());  // the traps point into these strings
  for (size_t i = 0; i < unbound.size(); ++i) {
    trapMessages_.push_back(text::OneLine("velmor: " + moduleName + " called " + missing_[i] +
                                          ", which this platform does not provide") +
                            "\n");
    WriteTrap(next, trapMessages_.back().c_str());
    // Import slots lie in a section still writable at this point of loading.
    image_.Bind(unbound[i], reinterpret_cast<uintptr_t>(next));
    next += kThunkSize;
  }
  return mprotect(thunks_, thunksSize_, PROT_READ | PROT_EXEC) == 0;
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
  if (layout_.entryPoint == 0) return true;
  auto entry = reinterpret_cast<EntryPoint>(base + layout_.entryPoint);
  if (entry(Handle(), DLL_PROCESS_ATTACH, nullptr)) return true;
  // Refused: detached again at once, as Windows does.
  Detach();
  SetLastError(ERROR_DLL_INIT_FAILED);
  return false;
}

void PeModule::Detach() {
  if (!attached_) return;
  attached_ = false;
  if (!EnsureThreadBlock()) return;  // the detaching thread may not be the attaching one
  uint8_t* base = image_.Base();
  if (layout_.entryPoint != 0)
    reinterpret_cast<EntryPoint>(base + layout_.entryPoint)(Handle(), DLL_PROCESS_DETACH, nullptr);
  for (uint64_t callback : tls_.callbacks)
    reinterpret_cast<TlsCallback>(static_cast<uintptr_t>(callback))(base, DLL_PROCESS_DETACH, nullptr);
}

void* PeModule::Export(const char* name, WORD ordinal) {
  const std::optional<uint32_t> rva = image_.FindExport(name, ordinal);
  if (!rva) return nullptr;
  auto thunk = exportThunks_.find(*rva);
  return thunk != exportThunks_.end() ? thunk->second : image_.Base() + *rva;
}

}  // namespace velmor::host
