// The in-memory tree's own operations: the registry's name order, a key's sorted subkeys,
// and taking a tree apart.
#include "platform/host/registry/registry_tree.h"

#include <algorithm>
#include <cmath>

#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {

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

}  // namespace velmor::host::registry
