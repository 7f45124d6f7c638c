// How a hive orders and hashes names: by UTF-16 unit, each upper-cased one to one as the
// registry compares key names (as Windows does). Indexes written in another order, or with
// another hash, make readers that search them by name miss keys.
#include "platform/host/registry/hive_format.h"
#include "platform/host/text/text_unicode.h"

#include <algorithm>
#include <vector>

namespace velmor::host::hive {

int CompareNames(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = text::UpperUnit(a[i]), y = text::UpperUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void SortSubkeysAsIndexed(StoredKey& top) {
  std::vector<StoredKey*> pending{&top};
  while (!pending.empty()) {
    StoredKey* key = pending.back();
    pending.pop_back();
    std::sort(key->subkeys.begin(), key->subkeys.end(),
              [](const StoredKey& a, const StoredKey& b) { return CompareNames(a.name, b.name) < 0; });
    for (StoredKey& child : key->subkeys) pending.push_back(&child);
  }
}

uint32_t NameHash(std::u16string_view name) {
  uint32_t hash = 0;
  for (char16_t unit : name) hash = hash * 37 + text::UpperUnit(unit);
  return hash;
}

}  // namespace velmor::host::hive
