// A Windows DLL of this process's bitness (PE32 for 32-bit x86, PE32+ for x64) loaded to run: mapped, its imports
// bound to the platform, attached through its TLS callbacks and entry point. The module table (module_table.cpp)
// keeps these beside host modules and counts their loads; this is one loaded image's life.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/modules/pe_mapping.h"

namespace velmor::host {

// Whether the file at `path` starts as a PE image does ("MZ"), so that loading it is this
// loader's business rather than the host's dynamic linker's.
bool FileLooksLikePe(const char* path);

class PeModule {
 public:
  PeModule(const PeModule&) = delete;
  PeModule& operator=(const PeModule&) = delete;
  ~PeModule();

  // Reads, maps and binds the image at `path` without running any of it. ERROR_SUCCESS,
  // ERROR_BAD_EXE_FORMAT (not a DLL for this process's machine, or damaged; `problem` says
  // how), ERROR_NOT_ENOUGH_MEMORY, or the error reading the file.
  static DWORD Prepare(const std::string& path, std::unique_ptr<PeModule>& module, std::string& problem);

  // Runs the TLS callbacks and the entry point with DLL_PROCESS_ATTACH on the calling thread
  // (given its thread block first). False when the entry point refused; the module is then
  // detached already.
  bool Attach();
  // DLL_PROCESS_DETACH to the entry point, then to the TLS callbacks, if attached.
  void Detach();

  HMODULE Handle() const { return reinterpret_cast<HMODULE>(image_.Base()); }
  // An export by name (or, name null, by ordinal), as an address that gives the calling
  // thread its thread block before entering the DLL; null when there is none.
  void* Export(const char* name, WORD ordinal);

  // Imports the platform does not provide ("KERNEL32.dll!Beep"), bound to traps.
  const std::vector<std::string>& MissingImports() const { return missing_; }

 private:
  PeModule() = default;
  DWORD Bind(const std::string& moduleName, std::string& problem);
  bool MakeThunks(const std::string& moduleName, const std::vector<PeImport>& unbound);

  MappedPe image_;
  PeLayout layout_;
  PeTls tls_;
  bool hasTlsSlot_ = false;
  uint32_t tlsSlot_ = 0;
  bool attached_ = false;
  std::vector<std::string> missing_;
  std::vector<std::string> trapMessages_;
  std::map<uint32_t, void*> exportThunks_;  // by the export's RVA
  void* thunks_ = nullptr;                  // executable page(s) holding the thunks
  size_t thunksSize_ = 0;
};

}  // namespace velmor::host
