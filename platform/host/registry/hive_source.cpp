// Filling registry keys from a hive image on first use: one key's values and the names of
// its subkeys are read, each subkey becoming a key that is filled in turn when used. What is
// read is checked as it is read; damage found is kept on the image (see HiveSource).
#include "platform/host/registry/hive_source.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/host/byte_reader.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {

void HiveSource::Damaged(const std::string& what) {
  if (damage.empty()) damage = what;
  // One report a damaged place, however many reads meet it.
  if (!reported.insert(what).second) return;
  NoteHiveDamage({path, what, false});
}

void HiveSource::Defect(const std::string& what) {
  // One warning a hive: it is read as it stands all the same.
  if (!defect.empty()) return;
  defect = what;
  NoteHiveDamage({path, what, true});
}

std::string HiveSource::Unwritable() const {
  if (!damage.empty()) return path + ": damaged registry hive: " + damage;
  if (!defect.empty()) return path + ": " + defect + " (" + kDefectRefusal + ")";
  return std::string();
}

bool HiveSource::Adopts(uint32_t parent, uint32_t child, uint32_t childParent, std::string& error) {
  const std::string key = "key (nk) at " + ByteReader::Hex(child);
  if (child == root) {
    error = key + ": the hive's root key listed as a subkey of the key at " + ByteReader::Hex(parent);
    return false;
  }
  if (childParent == parent) return true;
  // Listed by a key its record does not name: taken there only when it is nobody else's,
  // and a strict reader's defect all the same.
  auto [first, added] = strays.emplace(child, parent);
  bool twice = !added && first->second != parent;
  const uint32_t other = added ? childParent : first->second;
  if (added) {
    KeyRecord named;
    std::string ignored;
    twice = ReadKeyRecord(image.data(), image.size(), childParent, true, named, ignored, Reading()) &&
            std::find(named.subkeys.begin(), named.subkeys.end(), child) != named.subkeys.end();
    if (twice) strays.erase(first);
  }
  if (twice) {
    error = key + ": reached twice (listed by the keys at " + ByteReader::Hex(other) + " and " +
            ByteReader::Hex(parent) + ")";
    return false;
  }
  Defect(key + ": its parent field says " + ByteReader::Hex(childParent) + ", but the key listing it is at " +
         ByteReader::Hex(parent));
  return true;
}

bool MakeLazy(registry::Key& key, const std::shared_ptr<HiveSource>& source, uint32_t nk, std::string& error) {
  KeyRecord record;
  if (!ReadKeyRecord(source->image.data(), source->image.size(), nk, false, record, error, source->Reading()))
    return false;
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
namespace {

// The subkey of `key` whose node is `nk`, to be filled from `source` when used.
KeyRef Unfilled(Key& key, const std::shared_ptr<hive::HiveSource>& source, uint32_t nk,
                const hive::KeyRecord& record) {
  KeyRef slot = Key::Make(record.key.name);
  slot->parent = &key;
  slot->depth = static_cast<uint16_t>(key.depth + 1);
  slot->lastWriteTime = record.key.lastWriteTime;
  slot->source = source;
  slot->cell = nk;
  slot->lazy = true;
  return slot;
}

}  // namespace

void ExpandKey(Key& key) {
  key.lazy = false;
  std::shared_ptr<hive::HiveSource> source = std::move(key.source);
  if (!source) return;
  const unsigned char* bytes = source->image.data();
  const size_t size = source->image.size();
  hive::KeyRecord record;
  std::string error;
  std::vector<std::string> salvaged;
  if (!hive::ReadKeyRecord(bytes, size, key.cell, true, record, error,
                           source->Reading(source->salvage ? &salvaged : nullptr))) {
    source->Damaged(error);
    return;
  }
  for (const std::string& damage : salvaged) source->Damaged(damage);
  SetValues(key, record.key.values);
  // Subkeys, each filled when used. A mounted hive's key hides one of the same name.
  if (key.depth < kMaxKeyDepth) {
    hive::KeyRecord child;
    for (uint32_t nk : record.subkeys) {
      if (!hive::ReadKeyRecord(bytes, size, nk, false, child, error, source->Reading()) ||
          !source->Adopts(key.cell, nk, child.parent, error)) {
        source->Damaged(error);
        if (source->salvage) continue;
        return;
      }
      if (child.key.name.empty()) continue;
      // Made already by a lookup by name (and maybe filled and changed since): kept, with the
      // handles open on it. Keys made anew carry no node.
      Key* same = key.children.Find(child.key.name);
      if (same != nullptr && !same->mountPoint && same->cell == nk) continue;
      // The same name twice: the later one, as a restore takes it.
      if (same != nullptr) {
        if (same->mountPoint) continue;
        KeyRef gone(same);
        key.children.Erase(child.key.name);
        MarkDeletedTree(*gone);
      }
      key.children.Insert(Unfilled(key, source, nk, child));
    }
  }
}

KeyRef FindUnfilledChild(Key& key, std::u16string_view name) {
  if (!key.lazy || !key.source || key.depth >= kMaxKeyDepth) return nullptr;
  if (Key* made = key.children.Find(name)) return KeyRef(made);
  const std::shared_ptr<hive::HiveSource>& source = key.source;
  const unsigned char* bytes = source->image.data();
  const size_t size = source->image.size();
  std::vector<uint32_t> nodes;
  std::string error;
  if (!hive::FindSubkeyCandidates(bytes, size, key.cell, name, nodes, error, source->Reading())) return nullptr;
  // Of a name listed twice, the later, as filling the key takes it.
  hive::KeyRecord child, found;
  uint32_t foundNk = 0;
  for (uint32_t nk : nodes) {
    if (!hive::ReadKeyRecord(bytes, size, nk, false, child, error, source->Reading())) return nullptr;
    if (!text::SameName(child.key.name, name)) continue;
    found = child;
    foundNk = nk;
  }
  if (found.key.name.empty() || !source->Adopts(key.cell, foundNk, found.parent, error)) return nullptr;
  KeyRef slot = Unfilled(key, source, foundNk, found);
  key.children.Insert(slot);
  return slot;
}

}  // namespace velmor::host::registry
