// Attaching and detaching loaded modules: the order they attached in, DLL_PROCESS_DETACH
// when one is freed, and for every module still attached when the process ends.
#pragma once

#include "platform/host/modules/module_table.h"

namespace velmor::host {

using DllMainRoutine = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// A host module's exported DllMain; null when it has none.
DllMainRoutine DllMainOf(const ModuleRecord& record);
// Notes that `record` has just attached (its DllMain accepted DLL_PROCESS_ATTACH), and makes
// sure the process's end will detach it.
void NoteAttached(ModuleTable& table, ModuleRecord& record);
// DLL_PROCESS_DETACH to the module `handle` when it is attached; `reserved` as DllMain is
// given it (null when the module is freed).
void Detach(ModuleRecord& record, uintptr_t handle, LPVOID reserved);

}  // namespace velmor::host
