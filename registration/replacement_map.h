// The (name, value) pairs that %name% references in a registry script are replaced with.
#pragma once

#include "platform/platform.h"

namespace velmor::server {

class ReplacementMap {
 public:
  // One name and its value, both owned copies of the caller's text.
  struct Pair {
    LPOLESTR name;
    LPOLESTR value;
  };

  ReplacementMap();
  ~ReplacementMap();
  ReplacementMap(const ReplacementMap&) = delete;
  ReplacementMap& operator=(const ReplacementMap&) = delete;

  // Appends a pair after those already held; names need not be unique.
  [[nodiscard]] HRESULT InsertPair(LPCOLESTR name, LPCOLESTR value);
  // The value of the first pair whose name, in the ANSI code page, equals `name` without
  // regard to letter case; null when no pair matches.
  LPCOLESTR LookupValue(LPCSTR name) const;
  // Releases every pair; the table and its capacity stay for the next run.
  [[nodiscard]] HRESULT RemoveAllPairs();

  LONG Count() const { return count; }
  LONG Capacity() const { return capacity; }

 private:
  static constexpr LONG kInitialCapacity = 10;

  static void FreePair(Pair* pair);

  Pair** table;
  LONG count;
  LONG capacity;
};

}  // namespace velmor::server
