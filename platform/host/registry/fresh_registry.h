// What a fresh host registry holds before anybody writes to it, as on a new Windows
// installation: the registration of the standard automation library (stdole2).
#pragma once

namespace velmor::host {

// Writes the fresh registry's contents. Called by the registry once, when it is first used
// or reset, with the registry already usable.
void PopulateFreshRegistry();

}  // namespace velmor::host
