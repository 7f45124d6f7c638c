// Test switches of the host registry: a fresh registry for each test, read-only keys and
// injected failures.
#include <vector>

#include "platform/host/registry/folded_path.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/testing.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::test_hooks {

void ResetRegistry() {
  {
    registry::RegistryState& state = registry::State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.readOnlyPaths.clear();
    state.faults.clear();
  }
  registry::ResetToFresh();
}

void SetKeyReadOnly(HKEY root, const char* path, bool readOnly) {
  using namespace velmor::host::registry;
  int index = StoredRootIndex(root);
  if (index < 0) return;
  FoldedPath key(index);
  std::u16string wide = text::AnsiToUtf16(path != nullptr ? path : "");
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = wide.find(u'\\', start);
    if (end == std::u16string::npos) end = wide.size();
    if (end != start) key.Append(std::u16string_view(wide).substr(start, end - start));
    start = end + 1;
  }
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (readOnly)
    state.readOnlyPaths.insert(key.Text());
  else
    state.readOnlyPaths.erase(key.Text());
}

void FailRegistryCall(const char* function, long nth, LONG code) {
  using namespace velmor::host::registry;
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  // A call made to fail is a call that must be made: what was read before is read again.
  NoteChange(state);
  if (nth <= 0) {
    state.faults.erase(function);
    return;
  }
  state.faults[function] = Fault{nth, code};
}

void ClearRegistryFaults() {
  using namespace velmor::host::registry;
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.faults.clear();
}

}  // namespace velmor::host::test_hooks
