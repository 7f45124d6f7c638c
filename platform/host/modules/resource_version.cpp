// Taking apart version information (VS_VERSIONINFO): a tree of blocks, each a length, a
// value length, a type (1 = text, 0 = binary), a NUL-terminated UTF-16 key, a value and
// children, every part aligned to four bytes from the start of the resource.
#include "platform/host/byte_reader.h"
#include "platform/host/modules/resource_reader.h"

namespace velmor::host {
namespace {

// The six-byte head of every version block; `length` counts the whole block, header, key, value
// and children included, so a block's window ends there.
struct BlockHeader {
  static constexpr const char* kName = "version block";
  static constexpr size_t kSize = 6;
  static constexpr Field<uint16_t, 0> length{};
  static constexpr Field<uint16_t, 2> valueLength{};
  static constexpr Field<uint16_t, 4> type{};
};

// VS_FIXEDFILEINFO: thirteen DWORDs, the signature first.
struct FixedFileInfo {
  static constexpr const char* kName = "fixed file information";
  static constexpr size_t kSize = 52;
};

// One block located within its parent: `value` is a window on the value bytes only, and the
// children start at `childrenOffset` and run to the end of `whole`.
struct Block {
  std::u16string key;
  ByteReader whole;  // the block, from its length field to its end
  ByteReader value;
  uint16_t valueLength = 0;
  bool isText = false;
  size_t childrenOffset = 0;  // in `whole`
};

// Reads the block at `at` of `parent`, which it must not outrun.
bool ReadBlock(const ByteReader& parent, size_t at, Block& block) {
  Record<BlockHeader> header;
  if (!parent.ReadRecord(at, header)) return false;
  const uint16_t length = header[BlockHeader::length], type = header[BlockHeader::type];
  // A length of at least the header size also guarantees that ForEachChild always moves forward,
  // since a zero length would round back to the same position.
  if (length < BlockHeader::kSize) return header.Fail("length " + std::to_string(length) + " is too small");
  if (type > 1) return header.Fail("type " + std::to_string(type) + " is neither text nor binary");
  if (!parent.Window(at, length, "version block", block.whole) || !block.whole.Seek(BlockHeader::kSize) ||
      !block.whole.ReadU16CString(block.key, "version block key"))
    return false;
  block.isText = type == 1;
  block.valueLength = header[BlockHeader::valueLength];
  // A text value's length counts UTF-16 units, so it is doubled into bytes, while a binary value's
  // length is already in bytes; for example, a text value length of 6 gives 12 bytes.
  const size_t valueBytes = block.isText ? size_t{block.valueLength} * 2 : block.valueLength;
  // The padding before the value is skipped only when there is a value, so an empty value leaves
  // the cursor right after the key.
  if (valueBytes != 0) block.whole.AlignTo(4);
  if (!block.whole.Window(block.whole.Offset(), valueBytes, "version block value", block.value)) return false;
  if (!block.whole.Skip(valueBytes)) return false;
  block.whole.AlignTo(4);
  block.childrenOffset = block.whole.Offset();
  return true;
}

// Calls `visit` for every child block of `parent`; false when one is damaged.
template <typename Visit>
bool ForEachChild(const Block& parent, Visit visit) {
  for (size_t at = parent.childrenOffset; at < parent.whole.Size();) {
    Block child;
    if (!ReadBlock(parent.whole, at, child) || !visit(child)) return false;
    // The next sibling starts at the end of this one, rounded up to four; for example, a child at
    // 40 with size 22 gives (62 + 3) & ~3 = 64.
    at = (at + child.whole.Size() + 3) & ~size_t{3};
  }
  return true;
}

std::u16string TextValue(const Block& block) {
  std::u16string text;
  // Stops at the first NUL unit or at the end of the value, and a trailing odd byte is ignored, so
  // a missing terminator is accepted.
  for (size_t i = 0; i + 2 <= block.value.Size(); i += 2) {
    uint16_t unit = 0;
    if (!block.value.ReadAt(i, unit) || unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}

bool ReadVersionInfo(const ByteReader& resource, VersionInfo& info) {
  info = VersionInfo{};
  Block root;
  if (!ReadBlock(resource, 0, root)) return false;
  if (root.key != u"VS_VERSION_INFO") return resource.Fail("version block", 0, "its key is not VS_VERSION_INFO");
  Record<FixedFileInfo> fixed;
  // The root value must be exactly one VS_FIXEDFILEINFO; any other size is refused, not cut down
  // to size.
  if (root.value.Size() != FixedFileInfo::kSize || !root.value.ReadRecord(0, fixed))
    return root.value.Fail(FixedFileInfo::kName, 0,
                           "holds " + std::to_string(root.value.Size()) + " bytes, not 52");
  DWORD* fields[] = {&info.signature,        &info.structVersion,    &info.fileVersionMS, &info.fileVersionLS,
                     &info.productVersionMS, &info.productVersionLS, &info.fileFlagsMask, &info.fileFlags,
                     &info.fileOS,           &info.fileType,         &info.fileSubtype,   &info.fileDateMS,
                     &info.fileDateLS};
  // The fields array follows the stored DWORD order, so entry i is read from byte 4 * i.
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = LoadLittleEndian<uint32_t>(fixed.Bytes() + 4 * i);
  if (info.signature != 0xFEEF04BD)
    return fixed.Fail("signature " + ByteReader::Hex(info.signature) + " is not 0xFEEF04BD");

  return ForEachChild(root, [&](const Block& section) {
    if (section.key == u"StringFileInfo") {
      return ForEachChild(section, [&](const Block& table) {
        // Only the first string table's entries are recorded; later tables are still walked, so
        // damage in them still fails the whole read.
        const bool first = info.stringTableKey.empty();
        if (first) info.stringTableKey = table.key;
        return ForEachChild(table, [&](const Block& entry) {
          if (first) info.strings.push_back({entry.key, TextValue(entry), entry.valueLength});
          return true;
        });
      });
    }
    if (section.key == u"VarFileInfo") {
      return ForEachChild(section, [&](const Block& var) {
        if (var.key != u"Translation") return true;
        // Each translation is four bytes, a language then a code page; one to three bytes left
        // over at the end are ignored.
        for (size_t i = 0; i + 4 <= var.value.Size(); i += 4) {
          uint16_t language = 0, codePage = 0;
          if (!var.value.ReadAt(i, language) || !var.value.ReadAt(i + 2, codePage)) return false;
          info.translations.emplace_back(language, codePage);
        }
        return true;
      });
    }
    return true;  // other blocks are allowed and skipped
  });
}

}  // namespace

bool ParseVersionInfo(std::span<const uint8_t> bytes, uint64_t origin, VersionInfo& info, std::string& error) {
  ReadError readError;
  // The reader is named "version resource" and starts at `origin`, so the message gives positions
  // as offsets in the module file.
  if (ReadVersionInfo(ByteReader(bytes, readError, "version resource", origin), info)) return true;
  error = readError.Message();
  return false;
}

}  // namespace velmor::host
