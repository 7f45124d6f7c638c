// Where things sit in a hive: offsets of the base block, bin and record fields, flags and
// limits, shared by the hive writer and reader. Offsets of record fields count from the
// start of the cell, its 4-byte size included. Host-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor::host::hive::layout {

// Base block.
constexpr size_t kBaseBlockBytes = 0x1000;
constexpr size_t kBaseSequence1 = 0x04;
constexpr size_t kBaseSequence2 = 0x08;
constexpr size_t kBaseTimestamp = 0x0C;
constexpr size_t kBaseMajor = 0x14;
constexpr size_t kBaseMinor = 0x18;
constexpr size_t kBaseFileType = 0x1C;
constexpr size_t kBaseFormat = 0x20;
constexpr size_t kBaseRootCell = 0x24;
constexpr size_t kBaseBinsSize = 0x28;
constexpr size_t kBaseClustering = 0x2C;
constexpr size_t kBaseFileName = 0x30;  // 64 bytes of UTF-16
constexpr size_t kBaseChecksum = 0x1FC;
// Version 1.5: "lh" leaves and big data ("db", from 1.4) are part of the format.
constexpr uint32_t kMajorVersion = 1;
constexpr uint32_t kMinorVersion = 5;

// Bins.
constexpr size_t kBinAlignment = 0x1000;
constexpr size_t kBinHeaderBytes = 0x20;
constexpr size_t kBinOffset = 0x04;
constexpr size_t kBinSize = 0x08;
constexpr size_t kBinTimestamp = 0x14;

// Cells: sizes are multiples of 8.
constexpr size_t kCellAlignment = 8;

// Key node ("nk").
constexpr size_t kNkFlags = 0x06;
constexpr size_t kNkLastWrite = 0x08;
constexpr size_t kNkParent = 0x14;
constexpr size_t kNkSubkeyCount = 0x18;
constexpr size_t kNkVolatileCount = 0x1C;
constexpr size_t kNkSubkeyList = 0x20;
constexpr size_t kNkVolatileList = 0x24;
constexpr size_t kNkValueCount = 0x28;
constexpr size_t kNkValueList = 0x2C;
constexpr size_t kNkSecurity = 0x30;
constexpr size_t kNkClass = 0x34;
constexpr size_t kNkMaxSubkeyName = 0x38;
constexpr size_t kNkMaxClassName = 0x3C;
constexpr size_t kNkMaxValueName = 0x40;
constexpr size_t kNkMaxValueData = 0x44;
constexpr size_t kNkNameLength = 0x4C;
constexpr size_t kNkClassLength = 0x4E;
constexpr size_t kNkName = 0x50;
constexpr uint16_t kKeyHiveEntry = 0x0004;
constexpr uint16_t kKeyNoDelete = 0x0008;
constexpr uint16_t kKeyCompressedName = 0x0020;

// Value ("vk").
constexpr size_t kVkNameLength = 0x06;
constexpr size_t kVkDataSize = 0x08;
constexpr size_t kVkData = 0x0C;
constexpr size_t kVkType = 0x10;
constexpr size_t kVkFlags = 0x14;
constexpr size_t kVkName = 0x18;
constexpr uint16_t kValueCompressedName = 0x0001;
// In the data size: the data (at most 4 bytes) sits in the data offset field itself.
constexpr uint32_t kDataInline = 0x80000000u;

// Security ("sk").
constexpr size_t kSkNext = 0x08;
constexpr size_t kSkPrevious = 0x0C;
constexpr size_t kSkReferences = 0x10;
constexpr size_t kSkSize = 0x14;
constexpr size_t kSkDescriptor = 0x18;

// Index cells: signature, count, entries.
constexpr size_t kIndexCount = 0x06;
constexpr size_t kIndexEntries = 0x08;

// Big data ("db"): segment count and the cell listing the segments.
constexpr size_t kDbCount = 0x06;
constexpr size_t kDbList = 0x08;
constexpr size_t kDbRecordBytes = 0x0C;
// Values larger than one segment are kept in segments of this size.
constexpr size_t kSegmentBytes = 16344;

constexpr uint32_t kNoCell = 0xFFFFFFFF;

inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Get64(const unsigned char* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
inline void Put64(unsigned char* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// XOR of the base block's first 127 dwords; 0 and all ones are not used.
inline uint32_t BaseChecksum(const unsigned char* base) {
  uint32_t sum = 0;
  for (size_t at = 0; at < kBaseChecksum; at += 4) sum ^= Get32(base + at);
  if (sum == 0) sum = 1;
  if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
  return sum;
}

}  // namespace velmor::host::hive::layout
