// The host registry's one state object and its life: created on first use, filled with the
// fresh content once, emptied and refilled when it is reset.
#include "platform/host/registry/registry_state.h"

#include <atomic>
#include <ctime>

#include "platform/host/registry/fresh_registry.h"
#include "platform/host/registry/registry_changes.h"
#include "platform/host/registry/registry_tree.h"

namespace velmor::host::registry {
namespace {

std::atomic<bool> populated{false};
std::mutex populateMutex;
// The fresh content is written through the public calls, which come back here; the flag
// lets them through on the writing thread while other threads wait for it to finish.
thread_local bool populating = false;

KeyRef MakeRoot(bool pseudo) {
  KeyRef root = Key::Make(u"");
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

uint64_t ChangeCount() { return State().changes.load(std::memory_order_acquire); }

void EnsurePopulated() {
  if (populating || populated.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(populateMutex);
  if (populated.load(std::memory_order_acquire)) return;
  WriteFreshContent();
}

RegistryState& PopulatedState() {
  EnsurePopulated();
  return State();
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

void ClearRoot(Key& root) {
  ForgetSource(root);
  for (KeyRef& child : root.children.TakeAll()) MarkDeletedTree(*child);
  root.values.clear();
  root.lastWriteTime = CurrentFileTime();
}

void ResetToFresh() {
  std::lock_guard<std::mutex> populateGuard(populateMutex);
  {
    RegistryState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (KeyRef& root : state.roots) ClearRoot(*root);
    NoteChange(state);
  }
  WriteFreshContent();
}

}  // namespace velmor::host::registry
