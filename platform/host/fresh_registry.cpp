/*
 * Fills a fresh registry with nothing: PopulateFreshRegistry's body is empty.
 */
#include "platform/host/fresh_registry.h"

namespace velmor::host {

void PopulateFreshRegistry() {}

}  // namespace velmor::host
