// Filling registry keys from a hive image on first use: one key's values and the names of
// its subkeys are read, each subkey becoming a key that is filled in turn when used.

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_source.h"

namespace velmor::host::hive {

bool MakeLazy(registry::Key& key, const std::shared_ptr<HiveSource>& source, uint32_t nk, std::string& error) {
  KeyRecord record;
  if (!ReadKeyRecord(source->image.data(), source->image.size(), nk, false, record, error)) return false;
  for (registry::KeyRef& child : key.children.TakeAll()) registry::MarkDeletedTree(*child);
  key.values.clear();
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
  SetValues(key, record.key.values);
  // Subkeys, each filled when used. A mounted hive's key hides one of the same name.
  if (key.depth < kMaxKeyDepth) {
    hive::KeyRecord child;
    for (uint32_t nk : record.subkeys) {
      if (!hive::ReadKeyRecord(bytes, size, nk, false, child, error)) {
        source->damage = error;
        return;
      }
      if (child.key.name.empty()) continue;
      // The same name twice: the later one, as a restore takes it.
      if (Key* same = key.children.Find(child.key.name)) {
        if (same->mountPoint) continue;
        KeyRef gone(same);
        key.children.Erase(child.key.name);
        MarkDeletedTree(*gone);
      }
      KeyRef slot = Key::Make(child.key.name);
      slot->parent = &key;
      slot->depth = static_cast<uint16_t>(key.depth + 1);
      slot->lastWriteTime = child.key.lastWriteTime;
      slot->source = source;
      slot->cell = nk;
      slot->lazy = true;
      key.children.Insert(std::move(slot));
    }
  }
}

}  // namespace velmor::host::registry
