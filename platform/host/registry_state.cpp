// The host registry's one state object and its life: created on first use, filled with the
// fresh content once, emptied and refilled when it is reset.
#include <atomic>
#include <ctime>

#include "platform/host/fresh_registry.h"
#include "platform/host/registry_store.h"
#include "platform/host/registry_tree.h"

namespace velmor::host::registry {
namespace {

std::atomic<bool> populated{false};
std::mutex populateMutex;
// The fresh content is written through the public calls, which come back here; the flag
// lets them through on the writing thread while other threads wait for it to finish.
thread_local bool populating = false;

KeyRef MakeRoot(bool pseudo) {
  auto root = std::make_shared<Key>();
  root->pseudo = pseudo;
  root->lastWriteTime = CurrentFileTime();
  return root;
}

void WriteFreshContent() {
  populating = true;
  PopulateFreshRegistry();
  populating = false;
  populated.store(true, std::memory_order_release);
}

}  // namespace

RegistryState& State() {
  static RegistryState* state = [] {
    auto* created = new RegistryState;  // never destroyed: handles may outlive static teardown
    for (int i = 0; i < 6; ++i) created->roots[i] = MakeRoot(i == 4);
    return created;
  }();
  return *state;
}

bool Populating() { return populating; }

void EnsurePopulated() {
  if (populating || populated.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(populateMutex);
  if (populated.load(std::memory_order_acquire)) return;
  WriteFreshContent();
}

void MarkPopulated() { populated.store(true, std::memory_order_release); }

int StoredRootIndex(HKEY key) {
  auto value = reinterpret_cast<uintptr_t>(key);
  for (int i = 0; i < 6; ++i)
    if (value == reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) + i) return i;
  return -1;
}

uint64_t CurrentFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // FILETIME counts 100 ns intervals since 1601-01-01.
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

void MarkDeletedTree(Key& key) {
  // Children are emptied before their last reference goes, so no destructor recurses either.
  std::vector<KeyRef> pending;
  auto empty = [&pending](Key& gone) {
    for (auto& [folded, child] : gone.children) pending.push_back(std::move(child));
    gone.children.clear();
    gone.values.clear();
    gone.deleted = true;
    gone.parent = nullptr;
    ForgetSource(gone);
    ++gone.childrenVersion;
  };
  empty(key);
  while (!pending.empty()) {
    KeyRef next = std::move(pending.back());
    pending.pop_back();
    empty(*next);
  }
}

void ClearRoot(Key& root) {
  ForgetSource(root);
  for (auto& [folded, child] : root.children) MarkDeletedTree(*child);
  root.children.clear();
  root.values.clear();
  ++root.childrenVersion;
  root.lastWriteTime = CurrentFileTime();
}

void ResetToFresh() {
  std::lock_guard<std::mutex> populateGuard(populateMutex);
  {
    RegistryState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (KeyRef& root : state.roots) ClearRoot(*root);
  }
  WriteFreshContent();
}

}  // namespace velmor::host::registry
