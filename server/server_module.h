// The module record: all process-wide state of the server, and the object map that lists
// the classes it serves.
#pragma once

#include "platform/platform.h"

namespace velmor::server {

// Makes one object of a class: (outer object's IUnknown or null, IID, out pointer).
typedef HRESULT (*CreatorRoutine)(IUnknown* outer, REFIID iid, void** object);
// Makes a class object that creates instances through the given routine.
typedef HRESULT (*ClassObjectCreatorRoutine)(CreatorRoutine creator, REFIID iid, void** object);
// Writes (TRUE) or removes (FALSE) a class's registry entries.
typedef HRESULT (*RegistrationRoutine)(BOOL registering);
// Non-null result: leave the row out of registration and unregistration.
typedef const void* (*RegistrationFilterRoutine)();
// The class's table of component categories, or null when it has none.
struct CategoryMapEntry;
typedef const CategoryMapEntry* (*CategoryRoutine)();
// Told TRUE when the module starts and FALSE when it stops.
typedef void (*NotifyRoutine)(BOOL starting);
// Run at shutdown with the argument it was added with.
typedef void (*TermCallbackRoutine)(void* argument);

// One row of the object map; a row whose clsid is null ends the map.
struct ObjectMapEntry {
  const CLSID* clsid;
  RegistrationRoutine registrationRoutine;
  ClassObjectCreatorRoutine classObjectCreator;  // null: the row has no class object
  CreatorRoutine instanceCreator;
  // The cached class object, holding the cache's one reference. Written under the
  // module's classObjectLock with a release store; read without the lock by an acquire
  // load, so that a reader sees null or a completely built object.
  IUnknown* classObject;
  RegistrationFilterRoutine registrationFilter;
  CategoryRoutine categoryRoutine;
  NotifyRoutine notifyRoutine;
};

// A node of the list of routines run at shutdown, newest first.
struct TermCallbackNode {
  TermCallbackRoutine routine;
  void* argument;
  TermCallbackNode* next;
};

struct ServerModule {
  HINSTANCE moduleInstance;   // the module file: its path and its registry script
  HINSTANCE typeLibInstance;  // the module file that carries the type library
  ObjectMapEntry* objectMap;
  // Live objects, held class factories and server locks; the module may be unloaded when
  // it is 0. Changed only by atomic increment and decrement, never clamped.
  volatile LONG lockCount;
  CRITICAL_SECTION sharedLock;       // the term-callback list and the first type-info load
  CRITICAL_SECTION classObjectLock;  // the lazy creation of cached class objects
  TermCallbackNode* termCallbacks;   // newest first
};

// The one module record of the process and the one object map.
extern ServerModule serverModule;
extern ObjectMapEntry objectMap[];

HRESULT Initialize(ServerModule* module, ObjectMapEntry* map, HINSTANCE instance);
HRESULT Shutdown(ServerModule* module);
[[nodiscard]] HRESULT FindClassObject(ServerModule* module, REFCLSID clsid, REFIID iid, void** object);
[[nodiscard]] HRESULT AddTermCallback(ServerModule* module, TermCallbackRoutine routine, void* argument);
void IncrementLockCount(ServerModule* module);
void DecrementLockCount(ServerModule* module);

}  // namespace velmor::server
