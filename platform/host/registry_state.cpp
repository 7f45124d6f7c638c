// The host registry's one state object and its life: created on first use, filled with the
// fresh content once, emptied and refilled when a test resets it.
#include <algorithm>
#include <atomic>
#include <ctime>

#include "platform/host/fresh_registry.h"
#include "platform/host/registry_tree.h"
#include "platform/host/testing.h"
#include "platform/host/text_unicode.h"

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
    for (KeyRef& child : gone.children) pending.push_back(std::move(child));
    std::vector<KeyRef>().swap(gone.children);
    std::vector<Value>().swap(gone.values);
    gone.deleted = true;
    gone.parent = nullptr;
  };
  empty(key);
  while (!pending.empty()) {
    KeyRef next = std::move(pending.back());
    pending.pop_back();
    empty(*next);
  }
}

int CompareFolded(std::u16string_view a, std::u16string_view b) {
  // Upper-cased on the fly, so that neither side needs an upper-cased copy.
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    char16_t x = text::UpperUnit(a[i]), y = text::UpperUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

size_t ChildPosition(const Key& parent, std::u16string_view name, bool* found) {
  auto compare = [name](const KeyRef& child) { return CompareFolded(child->Name(), name); };
  const std::vector<KeyRef>& children = parent.children;
  // Names mostly arrive in order (hives, exported text): the end is tried first.
  if (children.empty() || compare(children.back()) < 0) {
    *found = false;
    return children.size();
  }
  size_t low = 0, high = children.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (compare(children[middle]) < 0) low = middle + 1;
    else high = middle;
  }
  *found = low < children.size() && compare(children[low]) == 0;
  return low;
}

void ClearRoot(Key& root) {
  for (KeyRef& child : root.children) MarkDeletedTree(*child);
  root.children.clear();
  root.values.clear();
  root.lastWriteTime = CurrentFileTime();
}

}  // namespace velmor::host::registry

namespace velmor::host::testing {

void ResetRegistry() {
  using namespace velmor::host::registry;
  std::lock_guard<std::mutex> populateGuard(populateMutex);
  {
    RegistryState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (KeyRef& root : state.roots) ClearRoot(*root);
    state.readOnlyPaths.clear();
    state.faults.clear();
  }
  WriteFreshContent();
}

}  // namespace velmor::host::testing
