// Predefined roots, and subkeys of them, that stand for other keys for a while.
#include "platform/host/registry/registry_redirects.h"

#include <mutex>

#include "platform/host/registry/registry_handles.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {

bool RedirectRoot(HKEY root, HKEY target) {
  RegistryState& state = PopulatedState();
  std::lock_guard<std::mutex> guard(state.mutex);
  const int rootIndex = StoredRootIndex(root);
  if (rootIndex < 0) return false;
  if (target == nullptr) {
    state.redirects[rootIndex] = nullptr;
    state.subkeyRedirects[rootIndex].clear();
    NoteChange(state);
    return true;
  }
  // Resolved before the redirect is set, so a root never stands for itself by way of a chain.
  KeyRef key = KeyBehind(state, target);
  if (!key) return false;
  state.redirects[rootIndex] = key;
  NoteChange(state);
  return true;
}

bool RedirectRootSubkey(HKEY root, std::u16string_view name, HKEY target) {
  RegistryState& state = PopulatedState();
  std::lock_guard<std::mutex> guard(state.mutex);
  const int rootIndex = StoredRootIndex(root);
  if (rootIndex < 0 || name.empty()) return false;
  KeyRef key = KeyBehind(state, target);
  if (!key) return false;
  state.subkeyRedirects[rootIndex][text::UpperName(name)] = key;
  NoteChange(state);
  return true;
}

}  // namespace velmor::host::registry
