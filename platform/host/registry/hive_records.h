// The records a hive's writer and its editor both place: names in their stored form, a key's
// node and a value's record, filled the same way whichever of them lays the cell out.
// Host-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"

namespace velmor::host::hive {

// Whether a name is stored one byte a unit (every unit fits in a byte) rather than as UTF-16LE.
bool Compressible(std::u16string_view name);
// The bytes a name takes in its stored form.
size_t StoredNameBytes(std::u16string_view name);
// Writes a name in its stored form.
void PutName(unsigned char* at, std::u16string_view name);

// What a key's node records of its lists, gathered while they are placed.
struct KeyLists {
  size_t values = 0;
  uint32_t valueList = layout::kNoCell;
  uint32_t maxValueName = 0;
  uint32_t maxValueData = 0;
  size_t children = 0;
  uint32_t index = layout::kNoCell;
  uint32_t maxSubkeyName = 0;
};

// Fills the "nk" record of the cell at `cell` (allocated for `name`): `flags` are the key's
// own (a hive's root is an entry that cannot be deleted); whether the name is stored a byte
// a unit is added here.
void PutKeyNode(unsigned char* cell, std::u16string_view name, uint16_t flags, uint64_t lastWrite, uint32_t parent,
                uint32_t security, const KeyLists& lists);
// Fills the "vk" record of the cell at `cell` (allocated for the value's name), its data
// already placed: `sizeField` and `dataField` as the record stores them.
void PutValueKey(unsigned char* cell, const HiveTree::ValueView& value, uint32_t sizeField, uint32_t dataField);

}  // namespace velmor::host::hive
