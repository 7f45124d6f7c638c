// The .reg text reader on arbitrary bytes: it must accept or refuse, never crash, and what it
// accepts must print and read back to the same changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The reader and its text conversions live in the velmor command's sources, which no
// library carries.
#include "tools/reg_text.cpp"
#include "tools/utf.cpp"

using velmor::tools::ParseRegText;
using velmor::tools::PrintRegKey;
using velmor::tools::RegKeyChange;
using velmor::tools::RegTextError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<RegKeyChange> changes;
  RegTextError error;
  if (!ParseRegText(std::string_view(reinterpret_cast<const char*>(data), size), changes, error)) {
    if (!changes.empty() || error.message.empty()) std::abort();
    return 0;
  }
  // Values that were read print as text that reads back to the same values. (Value names
  // with line breaks cannot be written as text at all, so they are left out.)
  for (const RegKeyChange& change : changes) {
    if (change.remove) continue;
    velmor::host::registry::StoredKey key;
    for (const auto& value : change.values) {
      if (value.remove || value.name.find_first_of(u"\r\n") != std::u16string::npos) continue;
      key.values.push_back({value.name, value.type, value.data});
    }
    std::vector<RegKeyChange> again;
    if (!ParseRegText(velmor::tools::RegTextHeader() + PrintRegKey(key, "HKEY_CLASSES_ROOT\\K"),
                      again, error))
      std::abort();
    if (again.size() != 1 || again[0].values.size() != key.values.size()) std::abort();
    for (size_t i = 0; i < key.values.size(); ++i) {
      if (again[0].values[i].name != key.values[i].name || again[0].values[i].type != key.values[i].type ||
          again[0].values[i].data != key.values[i].data)
        std::abort();
    }
  }
  return 0;
}
