// A count of the registry's changes, for the parts of the platform that keep what they read
// from it (the COM runtime keeps where each class's server is). What was read after the count
// stood at n still stands while the count is n; any change to what a call can read (a key or
// value written or deleted, the registry reset, loaded or restored, a hive mounted or
// unmounted, a root redirected) moves it on. Reading it takes no lock.
#pragma once

#include <cstdint>

namespace velmor::host::registry {

uint64_t ChangeCount();

}  // namespace velmor::host::registry
