// Walking the registry for a reader: keys in place are read from the live tree, keys still to
// be filled from a hive are read from its image and dropped once handed over, so a reader
// that prints a large hive never holds it whole and one that prints one key reads little more
// than that key.
#include "platform/host/registry/registry_walk.h"

#include <algorithm>

#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {
namespace {

// A walk gives back the memory of a hive's pages it has read after this many of its keys.
constexpr size_t kKeysBetweenReleases = 1 << 16;

// A key waiting to be read: a live key, or a key of a hive image never filled.
struct Pending {
  KeyRef live;
  std::shared_ptr<hive::HiveSource> source;
  uint32_t cell = 0;
  std::u16string name;
  size_t depth = 0;       // below the walk's start
  uint16_t keyDepth = 0;  // below its root, for the registry's depth limit
};

// What the walk has read of one key.
struct Read {
  uint64_t lastWriteTime = 0;
  std::vector<StoredValue> values;
  std::vector<Pending> children;  // in enumeration order
};

// A live key that is to be read as its image has it: one never filled, and with no keys of
// its own (a root of the registry's own hive keeps the mounted hives among its subkeys).
bool FromImage(const Key& key) { return key.lazy && key.source && key.children.empty(); }

Pending FromKey(const KeyRef& key, size_t depth) {
  Pending next;
  next.name = std::u16string(key->Name());
  next.depth = depth;
  next.keyDepth = key->depth;
  if (FromImage(*key)) {
    next.source = key->source;
    next.cell = key->cell;
  } else {
    next.live = key;
  }
  return next;
}

void ReadLive(Key& key, const Pending& at, Read& read) {
  Filled(key);
  read.lastWriteTime = key.lastWriteTime;
  for (const Value& value : key.values)
    read.values.push_back(
        {std::u16string(value.Name()), value.Type(), {value.Data(), value.Data() + value.Size()}});
  for (const KeyRef& child : key.children.Sorted()) read.children.push_back(FromKey(child, at.depth + 1));
}

// A key of a hive image, as ExpandKey would fill it: its values, and its subkeys in order
// (the later of two of one name, none with an empty name, none past the deepest level).
void ReadImage(const Pending& at, Read& read) {
  hive::HiveSource& source = *at.source;
  const unsigned char* bytes = source.image.data();
  const size_t size = source.image.size();
  hive::KeyRecord record, child;
  std::string error;
  std::vector<std::string> salvaged;
  if (!hive::ReadKeyRecord(bytes, size, at.cell, true, record, error,
                           source.Reading(source.salvage ? &salvaged : nullptr))) {
    source.Damaged(error);
    return;
  }
  for (const std::string& damage : salvaged) source.Damaged(damage);
  read.lastWriteTime = record.key.lastWriteTime;
  read.values = std::move(record.key.values);
  if (at.keyDepth >= kMaxKeyDepth) return;
  for (uint32_t nk : record.subkeys) {
    if (!hive::ReadKeyRecord(bytes, size, nk, false, child, error, source.Reading()) ||
        !source.Adopts(at.cell, nk, child.parent, error)) {
      source.Damaged(error);
      if (source.salvage) continue;
      read.children.clear();
      return;
    }
    if (child.key.name.empty()) continue;
    Pending next;
    next.source = at.source;
    next.cell = nk;
    next.name = std::move(child.key.name);
    next.depth = at.depth + 1;
    next.keyDepth = static_cast<uint16_t>(at.keyDepth + 1);
    read.children.push_back(std::move(next));
  }
  std::stable_sort(read.children.begin(), read.children.end(),
                   [](const Pending& a, const Pending& b) { return CompareFolded(a.name, b.name) < 0; });
  // Of a name listed twice, the later.
  std::vector<Pending> kept;
  for (size_t i = 0; i < read.children.size(); ++i)
    if (i + 1 == read.children.size() || CompareFolded(read.children[i].name, read.children[i + 1].name) != 0)
      kept.push_back(std::move(read.children[i]));
  read.children = std::move(kept);
  if (++source.keysWalked % kKeysBetweenReleases == 0) source.image.ReleaseUnchanged();
}

}  // namespace

LONG WalkKeys(HKEY handle, const std::function<bool(const WalkedKey&)>& visit) {
  std::vector<Pending> stack;
  {
    RegistryState& state = State();
    EnsurePopulated();
    std::lock_guard<std::mutex> guard(state.mutex);
    const int rootIndex = StoredRootIndex(handle);
    KeyRef start;
    if (rootIndex >= 0) {
      start = state.redirects[rootIndex] ? state.redirects[rootIndex] : state.roots[rootIndex];
    } else {
      auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
      if (found == state.handles.end()) return ERROR_INVALID_HANDLE;
      start = found->second.key;
    }
    if (start->deleted) return ERROR_KEY_DELETED;
    if (start->pseudo) return ERROR_SUCCESS;
    stack.push_back(FromKey(start, 0));
  }
  std::vector<std::u16string> names;
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    Read read;
    {
      RegistryState& state = State();
      std::lock_guard<std::mutex> guard(state.mutex);
      if (at.live) {
        if (at.live->deleted) continue;
        ReadLive(*at.live, at, read);
      } else {
        ReadImage(at, read);
      }
    }
    names.clear();
    for (const Pending& child : read.children) names.push_back(child.name);
    if (!visit(WalkedKey{at.name, at.depth, read.lastWriteTime, read.values, names})) continue;
    for (size_t i = read.children.size(); i-- > 0;) stack.push_back(std::move(read.children[i]));
  }
  return ERROR_SUCCESS;
}

}  // namespace velmor::host::registry
