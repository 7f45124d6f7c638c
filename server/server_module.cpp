// The module record's operations: start, stop, the cached class objects and the routines
// that run at shutdown.
#include "server/server_module.h"

#include <new>

#include "platform/owners.h"

namespace velmor::server {

ServerModule serverModule;

HRESULT Initialize(ServerModule* module, ObjectMapEntry* map, HINSTANCE instance) {
  module->objectMap = map;
  module->lockCount = 0;
  module->typeLibInstance = instance;
  module->moduleInstance = instance;
  InitializeCriticalSection(&module->sharedLock);
  InitializeCriticalSection(&module->classObjectLock);
  module->termCallbacks = nullptr;
  for (ObjectMapEntry* row = map; row->clsid != nullptr; ++row) row->notifyRoutine(TRUE);
  return S_OK;
}

HRESULT Shutdown(ServerModule* module) {
  for (ObjectMapEntry* row = module->objectMap; row->clsid != nullptr; ++row) {
    if (row->classObject != nullptr) row->classObject->Release();
    row->classObject = nullptr;
    row->notifyRoutine(FALSE);
  }
  DeleteCriticalSection(&module->sharedLock);
  DeleteCriticalSection(&module->classObjectLock);
  // The routines run after the locks are gone, so none of them may take one.
  TermCallbackNode* node = module->termCallbacks;
  module->termCallbacks = nullptr;
  while (node != nullptr) {
    node->routine(node->argument);
    TermCallbackNode* next = node->next;
    node->~TermCallbackNode();
    CoTaskMemFree(node);
    node = next;
  }
  return S_OK;
}

HRESULT FindClassObject(ServerModule* module, REFCLSID clsid, REFIID iid, void** object) {
  HRESULT result = S_OK;
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (ObjectMapEntry* row = module->objectMap; row->clsid != nullptr; ++row) {
    if (row->classObjectCreator == nullptr || !IsEqualGUID(*row->clsid, clsid)) continue;
    IUnknown* classObject = __atomic_load_n(&row->classObject, __ATOMIC_ACQUIRE);
    if (classObject == nullptr) {
      CriticalSectionGuard guard(&module->classObjectLock);
      classObject = row->classObject;  // only written under this lock
      if (classObject == nullptr) {
        // Built into a local and published complete, so that a thread testing the row
        // without the lock never sees a half-made object.
        void* created = nullptr;
        result = row->classObjectCreator(row->instanceCreator, IID_IUnknown, &created);
        classObject = static_cast<IUnknown*>(created);
        __atomic_store_n(&row->classObject, classObject, __ATOMIC_RELEASE);
      }
    }
    if (classObject != nullptr) result = classObject->QueryInterface(iid, object);
    break;
  }
  if (*object == nullptr && result == S_OK) result = CLASS_E_CLASSNOTAVAILABLE;
  return result;
}

HRESULT AddTermCallback(ServerModule* module, TermCallbackRoutine routine, void* argument) {
  void* memory = CoTaskMemAlloc(sizeof(TermCallbackNode));
  if (memory == nullptr) return E_OUTOFMEMORY;
  TermCallbackNode* node = new (memory) TermCallbackNode{routine, argument, nullptr};
  CriticalSectionGuard guard(&module->sharedLock);
  node->next = module->termCallbacks;
  module->termCallbacks = node;
  return S_OK;
}

void IncrementLockCount(ServerModule* module) { InterlockedIncrement(&module->lockCount); }

void DecrementLockCount(ServerModule* module) { InterlockedDecrement(&module->lockCount); }

}  // namespace velmor::server
