// Test switches of the host registry: read-only keys and injected failures.
#include <vector>

#include "platform/host/registry_tree.h"
#include "platform/host/testing.h"
#include "platform/host/text_codepage.h"

namespace velmor::host::testing {

void SetKeyReadOnly(HKEY root, const char* path, bool readOnly) {
  using namespace velmor::host::registry;
  // A handle that is not one of the stored roots is ignored, and nothing is marked.
  int index = StoredRootIndex(root);
  if (index < 0) return;
  // The same form the registry builds from a key: root index, then folded names.
  std::string key(1, static_cast<char>('0' + index));
  const char* p = path != nullptr ? path : "";
  while (*p != '\0') {
    while (*p == '\\') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '\\') p += text::CharacterBytes(p);
    if (p != start) key += '\\' + text::FoldName(std::string_view(start, p - start));
  }
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (readOnly) state.readOnlyPaths.insert(key);
  else state.readOnlyPaths.erase(key);
}

void FailRegistryCall(const char* function, long nth, LONG code) {
  using namespace velmor::host::registry;
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  // A count of zero or less removes that function's fault.
  if (nth <= 0) {
    state.faults.erase(function);
    return;
  }
  // A later call for the same function replaces its earlier fault.
  state.faults[function] = Fault{nth, code};
}

void ClearRegistryFaults() {
  using namespace velmor::host::registry;
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  // Read-only marks stay in place.
  state.faults.clear();
}

}  // namespace velmor::host::testing
