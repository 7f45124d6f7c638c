// The .reg text reader on arbitrary bytes: it must accept or refuse, never crash; what it
// accepts must print and read back to the same changes, and once applied to the registry,
// saved as a hive and loaded again, the registry must hold exactly what was applied.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The reader and the import live in the velmor command's sources, which no library carries.
#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/testing.h"
#include "tests/support/files.h"
#include "tools/common/hresult_names.cpp"
#include "tools/reg/reg_import.cpp"
#include "tools/registry/name_text.cpp"
#include "tools/registry/reg_text.cpp"

using velmor::host::registry::StoredKey;
using velmor::tools::ParseRegText;
using velmor::tools::PrintRegKey;
using velmor::tools::RegKeyChange;
using velmor::tools::RegTextError;

namespace {

// Every value printed reads back to the same value, in the order the text gives them: the
// default value first, as regedit writes it, then the others as they came. (Value names with
// line breaks cannot be written as text at all, so they are left out.)
void CheckPrintedTextReadsBack(const std::vector<RegKeyChange>& changes) {
  RegTextError error;
  for (const RegKeyChange& change : changes) {
    if (change.remove) continue;
    StoredKey key;
    for (const auto& value : change.values) {
      if (value.remove || value.name.find_first_of(u"\r\n") != std::u16string::npos) continue;
      key.values.push_back({value.name, value.type, value.data});
    }
    std::stable_partition(key.values.begin(), key.values.end(),
                          [](const auto& value) { return value.name.empty(); });
    std::vector<RegKeyChange> again;
    if (!ParseRegText(velmor::tools::RegTextHeader() + PrintRegKey(key, "HKEY_CLASSES_ROOT\\K"), again, error))
      std::abort();
    if (again.size() != 1 || again[0].values.size() != key.values.size()) std::abort();
    for (size_t i = 0; i < key.values.size(); ++i) {
      if (again[0].values[i].name != key.values[i].name || again[0].values[i].type != key.values[i].type ||
          again[0].values[i].data != key.values[i].data)
        std::abort();
    }
  }
}

// Names, types and bytes; last-write times are not compared. Subkeys in the same order, or
// (for a tree read from a hive, which keeps the file's order) matched by name. Recursion is
// bounded by the registry's depth limit.
bool SameContent(const StoredKey& a, const StoredKey& b, bool sameOrder) {
  if (a.name != b.name || a.values.size() != b.values.size() || a.subkeys.size() != b.subkeys.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (a.values[i].name != b.values[i].name || a.values[i].type != b.values[i].type ||
        a.values[i].data != b.values[i].data)
      return false;
  for (size_t i = 0; i < a.subkeys.size(); ++i) {
    const StoredKey* match = sameOrder ? &b.subkeys[i] : nullptr;
    for (size_t k = 0; !match && k < b.subkeys.size(); ++k)
      if (b.subkeys[k].name == a.subkeys[i].name) match = &b.subkeys[k];
    if (!match || !SameContent(a.subkeys[i], *match, sameOrder)) return false;
  }
  return true;
}

// A scratch folder for the hive, made once and removed when the fuzzer ends.
const std::string& HivePath() {
  static const velmor::test::ScratchFolder folder;
  if (folder.Path().empty()) std::abort();
  static const std::string path = folder / "registry.hiv";
  return path;
}

void CheckSaveAndReload(const std::vector<RegKeyChange>& changes) {
  namespace hive = velmor::host::hive;
  velmor::host::test_hooks::ResetRegistry();
  RegTextError error;
  velmor::tools::ApplyRegChanges(changes, error);  // a refused change leaves what came before
  const hive::StoredRegistry applied = hive::SnapshotRegistry();
  std::string message;
  if (!hive::WriteHiveFile(HivePath(), applied, message)) std::abort();
  hive::StoredRegistry read;
  if (!hive::ReadHiveFile(HivePath(), read, message)) std::abort();
  if (!SameContent(applied, read, false)) std::abort();
  hive::RestoreRegistry(read);
  if (!SameContent(applied, hive::SnapshotRegistry(), true)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<RegKeyChange> changes;
  RegTextError error;
  if (!ParseRegText(std::string_view(reinterpret_cast<const char*>(data), size), changes, error)) {
    if (!changes.empty() || error.message.empty()) std::abort();
    return 0;
  }
  CheckPrintedTextReadsBack(changes);
  CheckSaveAndReload(changes);
  return 0;
}
