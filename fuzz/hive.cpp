// Arbitrary bytes as a registry hive file: the reader must take them or refuse them with a
// reason, never crash or leak; a hive it takes must load into the platform registry, and
// writing what it read and reading that again must give the same tree. The same bytes taken
// as a mounted hive is (checked whole, keys filled on first use, edited in place) must give
// an image that checks again and holds what the keys held; and the same bytes read a key at a
// time, as commands read hives, must be read or refused without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <memory>

#include "platform/host/registry/hive_edit.h"
#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

namespace {

using velmor::host::registry::StoredKey;

bool Same(const StoredKey& a, const StoredKey& b) {
  std::vector<std::pair<const StoredKey*, const StoredKey*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->name != y->name || x->values.size() != y->values.size() || x->subkeys.size() != y->subkeys.size())
      return false;
    for (size_t i = 0; i < x->values.size(); ++i)
      if (x->values[i].name != y->values[i].name || x->values[i].type != y->values[i].type ||
          x->values[i].data != y->values[i].data)
        return false;
    for (size_t i = 0; i < x->subkeys.size(); ++i) pending.push_back({&x->subkeys[i], &y->subkeys[i]});
  }
  return true;
}

namespace hive = velmor::host::hive;
namespace registry = velmor::host::registry;

// A key as the registry fills it from `source`, copied out with subkeys in index order.
bool Filled(const std::shared_ptr<hive::HiveSource>& source, uint32_t root, StoredKey& copy) {
  registry::KeyRef held = registry::Key::Make(u"");
  registry::Key& key = *held;
  key.depth = 1;
  std::string error;
  if (!hive::MakeLazy(key, source, root, error)) return false;
  copy = registry::CopyKey(key);
  hive::SortSubkeysAsIndexed(copy);
  registry::MarkDeletedTree(key);
  return source->damage.empty();
}

void EditInPlace(const uint8_t* data, size_t size) {
  std::string error;
  uint32_t root = 0;
  if (!hive::CheckHive(data, size, registry::kMaxKeyDepth - 1, root, error)) {
    // A refusal names the structure and where it sits: "<structure> at 0x<offset>: <problem>".
    if (error.find(" at 0x") == std::string::npos || error.find(": ") == std::string::npos) std::abort();
    // Read past a strict reader's defects, the same bytes are read, or refused as before,
    // and a hive read so names its first defect the same way.
    std::string defect;
    if (hive::CheckHive(data, size, registry::kMaxKeyDepth - 1, root, error, &defect) &&
        defect.find(" at 0x") == std::string::npos)
      std::abort();
    return;
  }
  auto source = std::make_shared<hive::HiveSource>();
  source->image.Assign(data, size);
  source->root = root;
  registry::KeyRef top = registry::Key::Make(u"");
  registry::Key& key = *top;
  key.depth = 1;
  if (!hive::MakeLazy(key, source, root, error)) std::abort();  // a checked hive fills
  registry::Filled(key);
  // One value set, one subkey added with a value of its own, the first subkey deleted.
  bool named = false;
  for (const registry::Value& value : key.values)
    named = named || velmor::host::text::SameName(value.Name(), u"fuzz\u00e9");
  const BYTE bytes[] = {1, 2, 3, 4, 5, 6, 7};
  if (!named) key.values.emplace_back(u"fuzz\u00e9", REG_BINARY, bytes, sizeof bytes);
  if (!key.children.empty()) {
    registry::KeyRef first = key.children.Sorted().front();
    key.children.Erase(first->Name());
    registry::MarkDeletedTree(*first);
  }
  registry::KeyRef added = registry::Key::Make(u"Added\u4e2d");
  added->parent = &key;
  added->depth = 2;
  const BYTE text[] = {'x', 0};
  added->values.emplace_back(u"", REG_SZ, text, sizeof text);
  if (registry::Key* same = key.children.Find(added->Name())) {
    registry::KeyRef gone(same);
    key.children.Erase(added->Name());
    registry::MarkDeletedTree(*gone);
  }
  key.children.Insert(added);
  bool changed = false;
  if (!hive::EditInPlace(*source, key, root, 1, changed, error) || !changed) std::abort();
  if (!hive::CheckHive(source->image.data(), source->image.size(), registry::kMaxKeyDepth - 1, root, error))
    std::abort();
  StoredKey held = registry::CopyKey(key), saved;
  hive::SortSubkeysAsIndexed(held);
  if (!Filled(source, root, saved)) std::abort();
  saved.name = held.name;
  if (!Same(held, saved)) std::abort();
  registry::MarkDeletedTree(key);
}

// The same bytes read as a command reads them, a key at a time and never checked whole, plain
// and salvaging: every key reachable must be read or refused, each place once, and the walk
// must end whatever the lists claim (loops, keys listed twice).
void ReadLazily(const uint8_t* data, size_t size) {
  for (bool salvage : {false, true}) {
    auto source = std::make_shared<hive::HiveSource>();
    source->image.Assign(data, size);
    source->salvage = salvage;
    std::string error;
    if (!hive::CheckBaseBlock(data, size, error)) return;
    source->root = hive::layout::Get32(data + hive::layout::kBaseRootCell);
    registry::KeyRef top = registry::Key::Make(u"");
    top->depth = 1;
    if (!hive::MakeLazy(*top, source, source->root, error)) return;
    registry::CopyKey(*top);
    registry::MarkDeletedTree(*top);
  }
  hive::TakeHiveDamage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadLazily(data, size);
  EditInPlace(data, size);
  velmor::host::hive::StoredRegistry registry;
  std::string error;
  if (!velmor::host::hive::ParseHive(data, size, registry, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::vector<unsigned char> written;
  if (!velmor::host::hive::WriteHive(registry, 1, velmor::host::registry::kMaxKeyDepth + 1, written, error)) {
    // Only what the registry could not hold either is refused: names that repeat ignoring case.
    if (error.find("two subkeys named") == std::string::npos) std::abort();
  } else {
    velmor::host::hive::StoredRegistry again;
    if (!velmor::host::hive::ParseHive(written.data(), written.size(), again, error)) std::abort();
    // The writer sorts subkeys; what the reader took in another order comes back sorted.
    StoredKey sorted = registry;
    velmor::host::hive::SortSubkeysAsIndexed(sorted);
    if (!Same(sorted, again)) std::abort();
  }
  velmor::host::hive::RestoreRegistry(registry);
  velmor::host::hive::SnapshotRegistry();
  return 0;
}
