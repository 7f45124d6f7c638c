// The changes the registry calls make, recorded as they are made: what a registration, a
// script or an edit changed is known without copying the registry before and after, however
// large it is.
#include "platform/host/registry/registry_journal.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {

struct ChangeJournal {
  // Each key or value changed, as it was first and as it is now, in the order first changed.
  std::vector<RegistryChange> changes;
  std::vector<int> roots;  // the root index of each change
  // Where each is in `changes`: by its path upper-cased, and a value's name after a zero.
  std::unordered_map<std::u16string, size_t> at;
};

namespace {

// `key`'s root index and its names below the root, as stored.
int PathOf(const RegistryState& state, const Key& key, std::vector<std::u16string>& names) {
  const Key* top = &key;
  for (; top->parent != nullptr; top = top->parent) names.push_back(std::u16string(top->Name()));
  std::reverse(names.begin(), names.end());
  for (int i = 0; i < 6; ++i)
    if (state.roots[i].get() == top) return i;
  return -1;
}

const char* RootName(int index) {
  for (const StoredRoot& root : StoredRoots())
    if (StoredRootIndex(root.key) == index) return root.name;
  return "";
}

// The journal's entry for `key` (and its value `name` when `isValue`), made on first use
// with `before` as it was then; null when nothing is recorded or the key hangs from no root.
RegistryChange* Entry(RegistryState& state, const Key& key, bool isValue, std::u16string_view name,
                      const std::optional<ChangedData>& before) {
  ChangeJournal* journal = state.journal.get();
  if (journal == nullptr || Populating()) return nullptr;
  std::vector<std::u16string> names;
  const int root = PathOf(state, key, names);
  if (root < 0) return nullptr;
  std::u16string folded(1, static_cast<char16_t>(u'0' + root));
  for (const std::u16string& part : names) folded += u'\\' + text::UpperName(part);
  if (isValue) folded += u'\0' + text::UpperName(name);
  auto [found, added] = journal->at.emplace(std::move(folded), journal->changes.size());
  if (!added) return &journal->changes[found->second];
  RegistryChange change;
  const char* rootName = RootName(root);
  change.key.push_back(std::u16string(rootName, rootName + std::strlen(rootName)));
  change.key.insert(change.key.end(), names.begin(), names.end());
  change.isValue = isValue;
  change.value = name;
  change.before = before;
  journal->changes.push_back(std::move(change));
  journal->roots.push_back(root);
  return &journal->changes.back();
}

int CompareRegistryOrder(const RegistryChange& a, int rootA, const RegistryChange& b, int rootB) {
  if (rootA != rootB) {
    // Roots in the order StoredRoots lists them.
    auto rank = [](int root) {
      const auto& roots = StoredRoots();
      for (size_t i = 0; i < roots.size(); ++i)
        if (StoredRootIndex(roots[i].key) == root) return static_cast<int>(i);
      return static_cast<int>(roots.size());
    };
    return rank(rootA) < rank(rootB) ? -1 : 1;
  }
  const size_t common = std::min(a.key.size(), b.key.size());
  for (size_t i = 1; i < common; ++i)
    if (int order = CompareFolded(a.key[i], b.key[i])) return order;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size() ? -1 : 1;
  // The key itself before its values.
  return a.isValue == b.isValue ? 0 : a.isValue ? 1 : -1;
}

}  // namespace

void JournalKey(RegistryState& state, const Key& key, bool exists) {
  const std::optional<ChangedData> present = ChangedData{}, absent;
  RegistryChange* change = Entry(state, key, false, {}, exists ? absent : present);
  if (change != nullptr) change->after = exists ? present : absent;
}

void JournalValue(RegistryState& state, const Key& key, std::u16string_view name, const Value* before,
                  const ChangedData* after) {
  std::optional<ChangedData> was;
  if (before != nullptr) was = ChangedData{before->Type(), {before->Data(), before->Data() + before->Size()}};
  // A value keeps the letter case it was first set with.
  RegistryChange* change = Entry(state, key, true, before != nullptr ? before->Name() : name, was);
  if (change == nullptr) return;
  if (after != nullptr)
    change->after = *after;
  else
    change->after.reset();
}

void RecordChanges() {
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.journal = std::make_shared<ChangeJournal>();
}

std::vector<RegistryChange> RecordedChanges() {
  std::shared_ptr<ChangeJournal> journal;
  {
    RegistryState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    journal = std::move(state.journal);
  }
  if (!journal) return {};
  std::vector<size_t> order;
  for (size_t i = 0; i < journal->changes.size(); ++i)
    if (journal->changes[i].before != journal->changes[i].after) order.push_back(i);
  // Stable: a key's values stay in the order they were first changed.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return CompareRegistryOrder(journal->changes[a], journal->roots[a], journal->changes[b], journal->roots[b]) <
           0;
  });
  std::vector<RegistryChange> changes;
  changes.reserve(order.size());
  for (size_t i : order) changes.push_back(std::move(journal->changes[i]));
  return changes;
}

}  // namespace velmor::host::registry
