// The records a hive's writer and its editor both place.
#include "platform/host/registry/hive_records.h"

#include <cstring>

namespace velmor::host::hive {

using namespace layout;

// Fills a hive's key-node and value records, with their names, into cells the caller has already
// allocated. A name is stored one byte a unit when every UTF-16 unit is at most 0xFF, and as two
// bytes a unit otherwise. StoredNameBytes and PutName must make the same choice, and each record
// sets its compressed-name flag to match.
bool Compressible(std::u16string_view name) {
  for (char16_t unit : name)
    if (unit > 0xFF) return false;
  return true;
}

// For example, u"Run" takes 3 bytes, but a name holding 0x3A9 takes 2 bytes per unit.
size_t StoredNameBytes(std::u16string_view name) { return Compressible(name) ? name.size() : 2 * name.size(); }

void PutName(unsigned char* at, std::u16string_view name) {
  if (Compressible(name)) {
    for (size_t i = 0; i < name.size(); ++i) at[i] = static_cast<unsigned char>(name[i]);
  } else {
    for (size_t i = 0; i < name.size(); ++i) Put16(at + 2 * i, name[i]);
  }
}

void PutKeyNode(unsigned char* cell, std::u16string_view name, uint16_t flags, uint64_t lastWrite, uint32_t parent,
                uint32_t security, const KeyLists& lists) {
  // The signature goes 4 bytes into the cell; this writer leaves the first 4 bytes as the caller
  // set them.
  std::memcpy(cell + 4, "nk", 2);
  Put16(cell + kNkFlags, static_cast<uint16_t>(flags | (Compressible(name) ? kKeyCompressedName : 0)));
  Put64(cell + kNkLastWrite, lastWrite);
  Put32(cell + kNkParent, parent);
  Put32(cell + kNkSubkeyCount, static_cast<uint32_t>(lists.children));
  Put32(cell + kNkSubkeyList, lists.index);
  // This writer never records volatile subkeys or a class, so both fields hold kNoCell.
  Put32(cell + kNkVolatileList, kNoCell);
  Put32(cell + kNkValueCount, static_cast<uint32_t>(lists.values));
  Put32(cell + kNkValueList, lists.valueList);
  Put32(cell + kNkSecurity, security);
  Put32(cell + kNkClass, kNoCell);
  Put32(cell + kNkMaxSubkeyName, lists.maxSubkeyName);
  Put32(cell + kNkMaxValueName, lists.maxValueName);
  Put32(cell + kNkMaxValueData, lists.maxValueData);
  // The length counts stored bytes, not units, and is cut to 16 bits.
  Put16(cell + kNkNameLength, static_cast<uint16_t>(StoredNameBytes(name)));
  PutName(cell + kNkName, name);
}

void PutValueKey(unsigned char* cell, const HiveTree::ValueView& value, uint32_t sizeField, uint32_t dataField) {
  std::memcpy(cell + 4, "vk", 2);
  Put16(cell + kVkNameLength, static_cast<uint16_t>(StoredNameBytes(value.name)));
  Put32(cell + kVkDataSize, sizeField);
  Put32(cell + kVkData, dataField);
  Put32(cell + kVkType, value.type);
  // The compressed-name bit is the only flag this writer sets on a value.
  Put16(cell + kVkFlags, Compressible(value.name) ? kValueCompressedName : 0);
  PutName(cell + kVkName, value.name);
}

}  // namespace velmor::host::hive
