// Attaching and detaching loaded modules.
//
// When the process ends, every module still attached gets DLL_PROCESS_DETACH (with a
// reserved argument that is not null, as Windows gives it then), the last attached first;
// nothing is unloaded then.
#include "platform/host/modules/module_attach.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace velmor::host {
namespace {

// DllMain's reserved argument at DLL_PROCESS_DETACH: null when the module is freed, and not
// null when the process is ending.
const LPVOID kProcessEnding = reinterpret_cast<LPVOID>(1);

// Every module still attached gets DLL_PROCESS_DETACH, the last attached first, as Windows
// detaches the DLLs of a process that ends. Modules stay mapped: the process is going.
// Registered to run at exit when the first module attaches, so that it runs before the
// destructors of whatever the program made before that, which a DllMain may still reach.
void DetachAtExit() {
  ModuleTable& table = LoadedModules();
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

}  // namespace

DllMainRoutine DllMainOf(const ModuleRecord& record) {
  return reinterpret_cast<DllMainRoutine>(dlsym(record.library.Get(), "DllMain"));
}

void NoteAttached(ModuleTable& table, ModuleRecord& record) {
  record.attachOrder = ++table.attachCount;
  if (table.detachAtExit) return;
  table.detachAtExit = std::atexit(DetachAtExit) == 0;
}

void Detach(ModuleRecord& record, uintptr_t handle, LPVOID reserved) {
  if (record.attachOrder == 0) return;
  record.attachOrder = 0;
  if (record.kind == ModuleKind::Pe) {
    record.pe->Detach(reserved);
  } else if (DllMainRoutine dllMain = DllMainOf(record)) {
    dllMain(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, reserved);
  }
}

}  // namespace velmor::host
