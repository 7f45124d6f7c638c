// A Windows DLL of this process's bitness (PE32 for 32-bit x86, PE32+ for x64) loaded to run: mapped, its imports
// bound to the platform, attached through its TLS callbacks and entry point. The module table (module_table.h)
// keeps these beside host modules and counts their loads; this is one loaded image's life.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/modules/module_result.h"
#include "platform/host/modules/pe_directories.h"
#include "platform/host/modules/pe_mapping.h"

namespace velmor::host {

class PeModule {
 public:
  PeModule(const PeModule&) = delete;
  PeModule& operator=(const PeModule&) = delete;
  ~PeModule();

  // Maps and binds the DLL whose file holds `file` (read from `path`, whose file name the
  // traps of its missing imports give) without running any of it. ERROR_SUCCESS,
  // ERROR_BAD_EXE_FORMAT (not a DLL for this process's machine, or damaged), or
  // ERROR_NOT_ENOUGH_MEMORY, with the reason.
  static ModuleResult Load(std::span<const uint8_t> file, const std::string& path,
                           std::unique_ptr<PeModule>& module);

  // Runs the TLS callbacks and the entry point with DLL_PROCESS_ATTACH on the calling thread
  // (given its thread block first). False when the entry point refused; the module is then
  // detached already.
  bool Attach();
  // DLL_PROCESS_DETACH to the entry point, then to the TLS callbacks, if attached. `reserved`
  // is what the entry point is given: null when the module is freed, not null when the
  // process is ending.
  void Detach(LPVOID reserved);

  HMODULE Handle() const { return reinterpret_cast<HMODULE>(image_.Base()); }
  // An export by name (or, name null, by ordinal), as an address that gives the calling
  // thread its thread block before entering the DLL; null when there is none.
  void* Export(const char* name, WORD ordinal) const;

  // Its resources, read from the mapped image as it was loaded, their offsets RVAs into it.
  // False when its resource directory is damaged, `error` saying how.
  [[nodiscard]] bool Resources(std::shared_ptr<const ModuleImage>& resources, std::string& error) const;

 private:
  PeModule() = default;
  [[nodiscard]] bool CheckMachine(const PeHeaders& headers, std::string& error) const;
  ModuleResult ReadTables();
  ModuleResult Bind(const std::string& moduleName);
  [[nodiscard]] bool TakeTlsSlot(std::string& error);
  void ReadExports();
  void ReadResources();
  [[nodiscard]] bool MakeThunks(const std::string& moduleName, const std::vector<PeImportedFunction>& unbound,
                                const std::vector<std::string>& unboundNames, std::string& error);
  // The RVA of the function `index` of the export table: nothing when there is none, or when
  // it forwards to another DLL (its address lies in the export directory), which this loader
  // does not follow.
  std::optional<uint32_t> ExportAddress(uint32_t index) const;

  MappedPe image_;
  PeTls tls_;
  std::optional<uint32_t> tlsSlot_;  // this image's static-TLS slot, while it has one
  bool attached_ = false;
  PeExports exports_;
  std::map<std::string, uint32_t, std::less<>> exportsByName_;  // name -> function index
  std::map<uint32_t, void*> exportThunks_;                      // by the export's RVA
  UniqueMapping thunks_;                                        // executable page(s) holding the thunks
  std::vector<std::string> trapMessages_;
  std::shared_ptr<const ModuleImage> resources_;
  std::string resourcesError_;
};

}  // namespace velmor::host
