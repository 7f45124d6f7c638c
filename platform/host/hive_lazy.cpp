// Filling registry keys from a hive image on first use: one key's values and the names of
// its subkeys are read, each subkey becoming a key that is filled in turn when used.
#include <map>

#include "platform/host/hive_format.h"
#include "platform/host/hive_source.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::hive {

bool MakeLazy(registry::Key& key, const std::shared_ptr<HiveSource>& source, uint32_t nk, std::string& error) {
  KeyRecord record;
  if (!ReadKeyRecord(source->image.data(), source->image.size(), nk, false, record, error)) return false;
  key.children.clear();
  key.values.clear();
  ++key.childrenVersion;
  key.lastWriteTime = record.key.lastWriteTime;
  key.source = source;
  key.cell = nk;
  key.lazy = true;
  return true;
}

}  // namespace velmor::host::hive

namespace velmor::host::registry {

void ExpandKey(Key& key) {
  key.lazy = false;
  std::shared_ptr<hive::HiveSource> source = std::move(key.source);
  if (!source) return;
  const unsigned char* bytes = source->image.data();
  const size_t size = source->image.size();
  hive::KeyRecord record;
  std::string error;
  if (!hive::ReadKeyRecord(bytes, size, key.cell, true, record, error)) {
    source->damage = error;
    return;
  }
  // Values: the same name twice keeps the later one in the place of the first, as a restore does.
  key.values.clear();
  key.values.reserve(record.key.values.size());
  std::map<std::u16string, size_t> valueAt;
  for (StoredValue& stored : record.key.values) {
    auto [at, added] = valueAt.emplace(text::UpperName(stored.name), key.values.size());
    if (added) key.values.push_back({std::move(stored.name), stored.type, {}});
    key.values[at->second].type = stored.type;
    key.values[at->second].data = std::move(stored.data);
  }
  // Subkeys, each filled when used. A mounted hive's key hides one of the same name.
  if (key.depth < kMaxKeyDepth) {
    hive::KeyRecord child;
    for (uint32_t nk : record.subkeys) {
      if (!hive::ReadKeyRecord(bytes, size, nk, false, child, error)) {
        source->damage = error;
        return;
      }
      if (child.key.name.empty()) continue;
      std::u16string folded = text::UpperName(child.key.name);
      auto& slot = key.children[folded];
      if (slot && slot->mountPoint) continue;
      if (slot) MarkDeletedTree(*slot);
      slot = std::make_shared<Key>();
      slot->name = std::move(child.key.name);
      slot->parent = &key;
      slot->depth = key.depth + 1;
      slot->lastWriteTime = child.key.lastWriteTime;
      slot->source = source;
      slot->cell = nk;
      slot->lazy = true;
    }
  }
  ++key.childrenVersion;
}

}  // namespace velmor::host::registry
