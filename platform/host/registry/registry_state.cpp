// The host registry's one state object and its life: created on first use, filled with the
// fresh content once, emptied and refilled when it is reset.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include "platform/host/registry/fresh_registry.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_changes.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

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

void MarkDeletedTree(Key& key) {
  // Children are emptied before their last reference goes, so no destructor recurses either.
  std::vector<KeyRef> pending;
  auto empty = [&pending](Key& gone) {
    for (KeyRef& child : gone.children.TakeAll()) pending.push_back(std::move(child));
    std::vector<Value>().swap(gone.values);
    gone.deleted = true;
    gone.parent = nullptr;
    ForgetSource(gone);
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

size_t ChildPosition(const std::vector<KeyRef>& sorted, std::u16string_view name, bool* found) {
  auto compare = [name](const KeyRef& child) { return CompareFolded(child->Name(), name); };
  // Names mostly arrive in order (hives, exported text): the end is tried first.
  if (sorted.empty() || compare(sorted.back()) < 0) {
    *found = false;
    return sorted.size();
  }
  size_t low = 0, high = sorted.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (compare(sorted[middle]) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  *found = low < sorted.size() && compare(sorted[low]) == 0;
  return low;
}

Key* ChildList::Find(std::u16string_view name) const {
  bool found;
  size_t at = ChildPosition(main, name, &found);
  if (found) return main[at].get();
  at = ChildPosition(side, name, &found);
  return found ? side[at].get() : nullptr;
}

void ChildList::Insert(KeyRef child) {
  bool found;
  size_t at = ChildPosition(main, child->Name(), &found);
  if (at == main.size()) {
    main.push_back(std::move(child));
    return;
  }
  at = ChildPosition(side, child->Name(), &found);
  side.insert(side.begin() + static_cast<long>(at), std::move(child));
  // Moving pointers costs far less than comparing names: the side list may grow to several
  // times the square root before a merge pays off.
  const size_t limit = std::max<size_t>(64, 8 * static_cast<size_t>(std::sqrt(static_cast<double>(main.size()))));
  if (side.size() > limit) Sorted();
}

bool ChildList::Erase(std::u16string_view name) {
  for (std::vector<KeyRef>* list : {&main, &side}) {
    bool found;
    size_t at = ChildPosition(*list, name, &found);
    if (found) {
      list->erase(list->begin() + static_cast<long>(at));
      return true;
    }
  }
  return false;
}

const std::vector<KeyRef>& ChildList::Sorted() const {
  if (!side.empty()) {
    const size_t middle = main.size();
    main.reserve(main.size() + side.size());
    for (KeyRef& child : side) main.push_back(std::move(child));
    side.clear();
    std::inplace_merge(main.begin(), main.begin() + static_cast<long>(middle), main.end(),
                       [](const KeyRef& a, const KeyRef& b) { return CompareFolded(a->Name(), b->Name()) < 0; });
  }
  return main;
}

std::vector<KeyRef> ChildList::TakeAll() {
  std::vector<KeyRef> all = std::move(main);
  for (KeyRef& child : side) all.push_back(std::move(child));
  main = {};
  side = {};
  return all;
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
