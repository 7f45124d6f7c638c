// What an open handle stands for: the predefined roots (redirected or not) and the table of
// handles the calls hand out. Host-internal; the caller holds the state's mutex.
#pragma once

#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/platform.h"

namespace velmor::host::registry {

// Whether `key` is read-only for this process: the performance-data root, or a key a test
// marked so.
bool IsReadOnly(const RegistryState& state, const Key& key);

// The key behind a handle with the rights the handle was opened with: ERROR_SUCCESS, or
// ERROR_INVALID_HANDLE, or ERROR_KEY_DELETED for a key deleted since (or a root redirected to one).
LONG ResolveHandle(RegistryState& state, HKEY handle, KeyRef* key, REGSAM* access);

// The key behind a handle (a predefined root as it stands now, redirected or not), or null.
KeyRef KeyBehind(RegistryState& state, HKEY handle);

}  // namespace velmor::host::registry
