// Arbitrary bytes as a registry hive file: the reader must take them or refuse them with a
// reason, never crash or leak; a hive it takes must load into the platform registry, and
// writing what it read and reading that again must give the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/hive_format.h"
#include "platform/host/hive_store.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmor::host::hive::StoredRegistry registry;
  std::string error;
  if (!velmor::host::hive::ParseHive(data, size, registry, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::vector<unsigned char> written;
  if (!velmor::host::hive::WriteHive(registry, 1, velmor::host::hive::kMaxKeyDepth + 1, written, error)) {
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
