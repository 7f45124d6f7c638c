// The replacement pairs of a registry-script run. Every block comes from the task
// allocator, so that a failed allocation anywhere in here is reported and leaves the map
// as it was.
#include "registration/replacement_map.h"

#include <cstring>
#include <new>

namespace velmor::server {
namespace {

// A task-allocated copy of a UTF-16 string, terminator included; null when out of memory.
LPOLESTR CopyWide(LPCOLESTR text) {
  size_t chars = 0;
  while (text[chars] != 0) ++chars;
  ++chars;
  LPOLESTR copy = static_cast<LPOLESTR>(CoTaskMemAlloc(chars * sizeof(OLECHAR)));
  if (copy) std::memcpy(copy, text, chars * sizeof(OLECHAR));
  return copy;
}

}  // namespace

ReplacementMap::ReplacementMap() : table(nullptr), count(0), capacity(0) {
  table = static_cast<Pair**>(CoTaskMemAlloc(kInitialCapacity * sizeof(Pair*)));
  if (table) capacity = kInitialCapacity;
}

ReplacementMap::~ReplacementMap() {
  (void)RemoveAllPairs();
  CoTaskMemFree(table);
}

void ReplacementMap::FreePair(Pair* pair) {
  CoTaskMemFree(pair->name);
  CoTaskMemFree(pair->value);
  pair->~Pair();
  CoTaskMemFree(pair);
}

HRESULT ReplacementMap::InsertPair(LPCOLESTR name, LPCOLESTR value) {
  void* block = CoTaskMemAlloc(sizeof(Pair));
  if (!block) return E_OUTOFMEMORY;
  Pair* pair = new (block) Pair{nullptr, nullptr};
  pair->name = CopyWide(name);
  pair->value = CopyWide(value);
  if (!pair->name || !pair->value) {
    FreePair(pair);
    return E_OUTOFMEMORY;
  }

  if (!table) {
    // The table could not be had when the map was made: the map holds nothing, and a run
    // on it would only fail later on a missing name, so every insertion reports the lack.
    FreePair(pair);
    return E_OUTOFMEMORY;
  }
  if (count == capacity) {
    // A table that cannot grow keeps its pairs and its capacity; only the new pair is lost.
    if (capacity > 0x3FFFFFFF / static_cast<LONG>(sizeof(Pair*))) {
      FreePair(pair);
      return E_OUTOFMEMORY;
    }
    LONG grown = capacity * 2;
    Pair** larger = static_cast<Pair**>(CoTaskMemRealloc(table, grown * sizeof(Pair*)));
    if (!larger) {
      FreePair(pair);
      return E_OUTOFMEMORY;
    }
    table = larger;
    capacity = grown;
  }
  table[count++] = pair;
  return S_OK;
}

LPCOLESTR ReplacementMap::LookupValue(LPCSTR name) const {
  for (LONG i = 0; i < count; ++i) {
    // A reference name is shorter than 32 bytes, so a pair name that does not fit this
    // buffer cannot be the one asked for.
    char ansiName[MAX_PATH];
    int bytes = WideCharToMultiByte(CP_ACP, 0, table[i]->name, -1, ansiName, sizeof ansiName, nullptr, nullptr);
    if (bytes == 0) continue;
    if (lstrcmpiA(ansiName, name) == 0) return table[i]->value;
  }
  return nullptr;
}

HRESULT ReplacementMap::RemoveAllPairs() {
  for (LONG i = 0; i < count; ++i) FreePair(table[i]);
  count = 0;
  return S_OK;
}

}  // namespace velmor::server
