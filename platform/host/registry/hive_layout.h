// Where things sit in a hive: the base block, bin headers and cell records as named layouts
// (read whole through the shared byte reader, so a record that does not fit its cell is
// refused before any field is looked at), flags and limits, shared by the hive writer,
// reader and in-place editor. Offsets of record fields count from the start of the cell,
// its 4-byte size included. Host-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/host/byte_reader.h"

namespace velmor::host::hive::layout {

// A two-letter record signature as the little-endian 16-bit number it is read as.
constexpr uint16_t Signature(const char (&text)[3]) {
  return static_cast<uint16_t>(static_cast<uint8_t>(text[0]) | static_cast<uint8_t>(text[1]) << 8);
}

// The 4 KiB block that opens a hive file ("regf"). Addressed by file offset.
struct BaseBlock {
  static constexpr const char* kName = "base block";
  static constexpr size_t kSize = 0x1000;
  static constexpr Field<uint32_t, 0x00> signature{};  // "regf"
  static constexpr Field<uint32_t, 0x04> sequence1{};
  static constexpr Field<uint32_t, 0x08> sequence2{};
  static constexpr Field<uint64_t, 0x0C> timestamp{};
  static constexpr Field<uint32_t, 0x14> majorVersion{};
  static constexpr Field<uint32_t, 0x18> minorVersion{};
  static constexpr Field<uint32_t, 0x1C> fileType{};  // 0: the hive itself, else a log
  static constexpr Field<uint32_t, 0x20> format{};
  static constexpr Field<uint32_t, 0x24> rootCell{};
  static constexpr Field<uint32_t, 0x28> binsSize{};
  static constexpr Field<uint32_t, 0x2C> clustering{};
  static constexpr size_t kFileName = 0x30;  // 64 bytes of UTF-16
  static constexpr Field<uint32_t, 0x1FC> checksum{};
};
constexpr uint32_t kRegfSignature = 0x66676572;  // "regf"

// The header of a bin ("hbin"). Bins and cells are addressed by their offset from the
// first bin, which is how the hive's own fields refer to them.
struct BinHeader {
  static constexpr const char* kName = "bin";
  static constexpr size_t kSize = 0x20;
  static constexpr Field<uint32_t, 0x00> signature{};  // "hbin"
  static constexpr Field<uint32_t, 0x04> offset{};
  static constexpr Field<uint32_t, 0x08> bytes{};
  static constexpr Field<uint64_t, 0x14> timestamp{};
};
constexpr uint32_t kHbinSignature = 0x6E696268;  // "hbin"

// Key node ("nk"); its name follows the fixed part.
struct KeyNode {
  static constexpr const char* kName = "key (nk)";
  static constexpr size_t kSize = 0x50;
  static constexpr Field<uint32_t, 0x00> cellSize{};
  static constexpr Field<uint16_t, 0x04> signature{};
  static constexpr Field<uint16_t, 0x06> flags{};
  static constexpr Field<uint64_t, 0x08> lastWrite{};
  static constexpr Field<uint32_t, 0x14> parent{};
  static constexpr Field<uint32_t, 0x18> subkeyCount{};
  static constexpr Field<uint32_t, 0x1C> volatileCount{};
  static constexpr Field<uint32_t, 0x20> subkeyList{};
  static constexpr Field<uint32_t, 0x24> volatileList{};
  static constexpr Field<uint32_t, 0x28> valueCount{};
  static constexpr Field<uint32_t, 0x2C> valueList{};
  static constexpr Field<uint32_t, 0x30> security{};
  static constexpr Field<uint32_t, 0x34> classCell{};
  static constexpr Field<uint32_t, 0x38> maxSubkeyName{};
  static constexpr Field<uint32_t, 0x3C> maxClassName{};
  static constexpr Field<uint32_t, 0x40> maxValueName{};
  static constexpr Field<uint32_t, 0x44> maxValueData{};
  static constexpr Field<uint16_t, 0x4C> nameLength{};
  static constexpr Field<uint16_t, 0x4E> classLength{};
};

// Value ("vk"); its name follows the fixed part.
struct ValueKey {
  static constexpr const char* kName = "value (vk)";
  static constexpr size_t kSize = 0x18;
  static constexpr Field<uint32_t, 0x00> cellSize{};
  static constexpr Field<uint16_t, 0x04> signature{};
  static constexpr Field<uint16_t, 0x06> nameLength{};
  static constexpr Field<uint32_t, 0x08> dataSize{};
  static constexpr Field<uint32_t, 0x0C> data{};
  static constexpr Field<uint32_t, 0x10> type{};
  static constexpr Field<uint16_t, 0x14> flags{};
};

// A subkey list: a leaf ("lf", "lh": cell and name hash per entry; "li": cell only) or a
// root over leaves ("ri"). Its entries follow the fixed part.
struct SubkeyList {
  static constexpr const char* kName = "subkey index";
  static constexpr size_t kSize = 0x08;
  static constexpr Field<uint32_t, 0x00> cellSize{};
  static constexpr Field<uint16_t, 0x04> signature{};
  static constexpr Field<uint16_t, 0x06> count{};
};

// Security ("sk"): a descriptor shared by the keys that count in its references, kept on a
// ring of all the hive's security cells.
struct SecurityCell {
  static constexpr const char* kName = "security cell (sk)";
  static constexpr size_t kSize = 0x18;
  static constexpr Field<uint32_t, 0x00> cellSize{};
  static constexpr Field<uint16_t, 0x04> signature{};
  static constexpr Field<uint32_t, 0x08> next{};
  static constexpr Field<uint32_t, 0x0C> previous{};
  static constexpr Field<uint32_t, 0x10> references{};
  static constexpr Field<uint32_t, 0x14> descriptorBytes{};
};

// Big data ("db"): the segment count and the cell listing the segments.
struct BigData {
  static constexpr const char* kName = "big data (db)";
  static constexpr size_t kSize = 0x0C;
  static constexpr Field<uint32_t, 0x00> cellSize{};
  static constexpr Field<uint16_t, 0x04> signature{};
  static constexpr Field<uint16_t, 0x06> count{};
  static constexpr Field<uint32_t, 0x08> list{};
};

// The same offsets as plain numbers, for the writer and the editor, which lay records out.
// Base block.
constexpr size_t kBaseBlockBytes = BaseBlock::kSize;
constexpr size_t kBaseSequence1 = BaseBlock::sequence1.kOffset;
constexpr size_t kBaseSequence2 = BaseBlock::sequence2.kOffset;
constexpr size_t kBaseTimestamp = BaseBlock::timestamp.kOffset;
constexpr size_t kBaseMajor = BaseBlock::majorVersion.kOffset;
constexpr size_t kBaseMinor = BaseBlock::minorVersion.kOffset;
constexpr size_t kBaseFileType = BaseBlock::fileType.kOffset;
constexpr size_t kBaseFormat = BaseBlock::format.kOffset;
constexpr size_t kBaseRootCell = BaseBlock::rootCell.kOffset;
constexpr size_t kBaseBinsSize = BaseBlock::binsSize.kOffset;
constexpr size_t kBaseClustering = BaseBlock::clustering.kOffset;
constexpr size_t kBaseFileName = BaseBlock::kFileName;
constexpr size_t kBaseChecksum = BaseBlock::checksum.kOffset;
// Version 1.5: "lh" leaves and big data ("db", from 1.4) are part of the format.
constexpr uint32_t kMajorVersion = 1;
constexpr uint32_t kMinorVersion = 5;

// Bins.
constexpr size_t kBinAlignment = 0x1000;
constexpr size_t kBinHeaderBytes = BinHeader::kSize;
constexpr size_t kBinOffset = BinHeader::offset.kOffset;
constexpr size_t kBinSize = BinHeader::bytes.kOffset;
constexpr size_t kBinTimestamp = BinHeader::timestamp.kOffset;

// Cells: sizes are multiples of 8.
constexpr size_t kCellAlignment = 8;

// Key node ("nk").
constexpr size_t kNkFlags = KeyNode::flags.kOffset;
constexpr size_t kNkLastWrite = KeyNode::lastWrite.kOffset;
constexpr size_t kNkParent = KeyNode::parent.kOffset;
constexpr size_t kNkSubkeyCount = KeyNode::subkeyCount.kOffset;
constexpr size_t kNkVolatileCount = KeyNode::volatileCount.kOffset;
constexpr size_t kNkSubkeyList = KeyNode::subkeyList.kOffset;
constexpr size_t kNkVolatileList = KeyNode::volatileList.kOffset;
constexpr size_t kNkValueCount = KeyNode::valueCount.kOffset;
constexpr size_t kNkValueList = KeyNode::valueList.kOffset;
constexpr size_t kNkSecurity = KeyNode::security.kOffset;
constexpr size_t kNkClass = KeyNode::classCell.kOffset;
constexpr size_t kNkMaxSubkeyName = KeyNode::maxSubkeyName.kOffset;
constexpr size_t kNkMaxClassName = KeyNode::maxClassName.kOffset;
constexpr size_t kNkMaxValueName = KeyNode::maxValueName.kOffset;
constexpr size_t kNkMaxValueData = KeyNode::maxValueData.kOffset;
constexpr size_t kNkNameLength = KeyNode::nameLength.kOffset;
constexpr size_t kNkClassLength = KeyNode::classLength.kOffset;
constexpr size_t kNkName = KeyNode::kSize;
constexpr uint16_t kKeyHiveEntry = 0x0004;
constexpr uint16_t kKeyNoDelete = 0x0008;
constexpr uint16_t kKeyCompressedName = 0x0020;

// Value ("vk").
constexpr size_t kVkNameLength = ValueKey::nameLength.kOffset;
constexpr size_t kVkDataSize = ValueKey::dataSize.kOffset;
constexpr size_t kVkData = ValueKey::data.kOffset;
constexpr size_t kVkType = ValueKey::type.kOffset;
constexpr size_t kVkFlags = ValueKey::flags.kOffset;
constexpr size_t kVkName = ValueKey::kSize;
constexpr uint16_t kValueCompressedName = 0x0001;
// In the data size: the data (at most 4 bytes) sits in the data offset field itself.
constexpr uint32_t kDataInline = 0x80000000u;

// Security ("sk").
constexpr size_t kSkNext = SecurityCell::next.kOffset;
constexpr size_t kSkPrevious = SecurityCell::previous.kOffset;
constexpr size_t kSkReferences = SecurityCell::references.kOffset;
constexpr size_t kSkSize = SecurityCell::descriptorBytes.kOffset;
constexpr size_t kSkDescriptor = SecurityCell::kSize;

// Index cells: signature, count, entries.
constexpr size_t kIndexCount = SubkeyList::count.kOffset;
constexpr size_t kIndexEntries = SubkeyList::kSize;

// Big data ("db"): segment count and the cell listing the segments.
constexpr size_t kDbCount = BigData::count.kOffset;
constexpr size_t kDbList = BigData::list.kOffset;
constexpr size_t kDbRecordBytes = BigData::kSize;
// Values larger than one segment are kept in segments of this size.
constexpr size_t kSegmentBytes = 16344;

constexpr uint32_t kNoCell = 0xFFFFFFFF;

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
