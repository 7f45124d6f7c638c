// reg query's search (reg.exe's /f): the keys below a key whose names match a pattern, and
// the values whose names or data match it.
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"

namespace velmor::tools {

using host::registry::StoredKey;
using host::registry::StoredValue;

struct SearchRequest {
  std::string pattern;  // UTF-8; '*' any run of characters and '?' any one, unless `literal`
  bool literal = false;
  bool keys = true, names = true, data = true;  // where to look
  bool caseSensitive = false;
  bool exact = false;    // the whole name or data, not a part of it
  bool recurse = false;  // the whole subtree, not just the key and its subkeys' names
  bool anyType = true;
  DWORD type = REG_NONE;          // the values' type, unless `anyType`
  std::string separator = "\\0";  // between a multi-string's parts, as its data is matched
};

// A key the search found: by its own name, or for the values it holds that matched.
struct SearchMatch {
  std::string key;  // full name, as the commands show it
  bool keyMatches = false;
  std::vector<StoredValue> values;
};

// Searches the key behind the open `key` (whose full name is `path`): its values, its
// subkeys' names, and with `recurse` everything below it, read as the walk reaches it
// (host::registry::WalkKeys), so that only the matches are held. Matches come in the order of
// the walk, parents first.
std::vector<SearchMatch> SearchRegistry(HKEY key, const std::string& path, const SearchRequest& request);

// Whether `text` matches `pattern` ('*' and '?'), wholly; letter case aside unless
// `caseSensitive`.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view text, bool caseSensitive);

}  // namespace velmor::tools
