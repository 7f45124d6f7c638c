// What an open handle stands for: the predefined roots (redirected or not) and the table of
// handles the calls hand out.
#include "platform/host/registry/registry_handles.h"

#include <vector>

#include "platform/host/registry/folded_path.h"

namespace velmor::host::registry {

namespace {

// The key's upper-cased full path, as read-only marks name keys.
std::u16string PathOf(const Key& key, int rootIndex) {
  std::vector<const Key*> chain;
  for (const Key* k = &key; k->parent != nullptr; k = k->parent) chain.push_back(k);
  FoldedPath path(rootIndex);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path.Append((*it)->Name());
  return path.Text();
}

}  // namespace

bool IsReadOnly(const RegistryState& state, const Key& key) {
  if (key.pseudo) return true;
  if (state.readOnlyPaths.empty() || Populating()) return false;
  // Find the root the key hangs from to name its path.
  const Key* top = &key;
  while (top->parent != nullptr) top = top->parent;
  for (int i = 0; i < 6; ++i)
    if (state.roots[i].get() == top) return state.readOnlyPaths.count(PathOf(key, i)) != 0;
  return false;
}

LONG ResolveHandle(RegistryState& state, HKEY handle, KeyRef* key, REGSAM* access) {
  int rootIndex = StoredRootIndex(handle);
  if (rootIndex >= 0 && state.redirects[rootIndex]) {
    if (state.redirects[rootIndex]->deleted) return ERROR_KEY_DELETED;
    *key = state.redirects[rootIndex];
    *access = IsReadOnly(state, **key) ? KEY_READ : KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (rootIndex >= 0) {
    *key = state.roots[rootIndex];
    *access = IsReadOnly(state, **key) ? KEY_READ : KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (found == state.handles.end()) return ERROR_INVALID_HANDLE;
  if (found->second.key->deleted) return ERROR_KEY_DELETED;
  *key = found->second.key;
  *access = found->second.access;
  return ERROR_SUCCESS;
}

KeyRef KeyBehind(RegistryState& state, HKEY handle) {
  KeyRef key;
  REGSAM access = 0;
  if (ResolveHandle(state, handle, &key, &access) != ERROR_SUCCESS) return nullptr;
  return key;
}

}  // namespace velmor::host::registry
