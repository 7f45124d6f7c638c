// Taking apart version information (VS_VERSIONINFO): a tree of blocks, each a length, a
// value length, a type (1 = text, 0 = binary), a NUL-terminated UTF-16 key, a value and
// children, every part aligned to four bytes from the start of the resource.
#include "platform/host/resource_bytes.h"
#include "platform/host/resource_reader.h"

namespace velmor::host {
namespace {

// One parsed block. Every offset is counted from the start of the resource, and `end` is the
// block's start plus its stated length.
struct Block {
  std::u16string key;
  size_t valueOffset = 0;
  size_t valueBytes = 0;
  uint16_t valueLength = 0;
  bool isText = false;
  size_t childrenOffset = 0;
  size_t end = 0;
};

size_t AlignUp4(size_t value) { return (value + 3) & ~size_t{3}; }

// Fails when the block is shorter than its 6-byte header, runs past `limit`, has a type other than
// 0 or 1, has no key terminator before its end, or has a value that runs past its end.
bool ReadBlock(const ByteView& view, size_t at, size_t limit, Block& block) {
  uint16_t length = 0, valueLength = 0, type = 0;
  if (at + 6 > limit || !view.U16(at, length) || !view.U16(at + 2, valueLength) ||
      !view.U16(at + 4, type))
    return false;
  if (length < 6 || length > limit - at || type > 1) return false;
  block.end = at + length;
  block.isText = type == 1;
  block.valueLength = valueLength;
  block.key.clear();
  size_t cursor = at + 6;
  for (;;) {
    uint16_t unit = 0;
    if (cursor + 2 > block.end || !view.U16(cursor, unit)) return false;
    cursor += 2;
    if (unit == 0) break;
    block.key.push_back(static_cast<char16_t>(unit));
  }
  // The value is aligned to four bytes, measured from the resource's start, because every offset
  // is absolute.
  block.valueOffset = AlignUp4(cursor);
  // For text, the value length counts UTF-16 units; for binary, it counts bytes. A text value of 5
  // units therefore takes 10 bytes.
  block.valueBytes = block.isText ? size_t{valueLength} * 2 : valueLength;
  // A block with an empty value needs no padding after its key, so the value sits right after the
  // key, clamped to the block's end.
  if (block.valueBytes == 0) block.valueOffset = cursor < block.end ? cursor : block.end;
  if (block.valueOffset > block.end || block.valueBytes > block.end - block.valueOffset)
    return false;
  block.childrenOffset = AlignUp4(block.valueOffset + block.valueBytes);
  return true;
}

// Calls `visit` for every child block of `parent`; false when one is damaged.
template <typename Visit>
bool ForEachChild(const ByteView& view, const Block& parent, Visit visit) {
  // Each child starts at the next four-byte boundary after the one before. Because `limit` is the
  // parent's end, no child can reach past its parent.
  for (size_t at = parent.childrenOffset; at < parent.end; at = AlignUp4(at)) {
    Block child;
    if (!ReadBlock(view, at, parent.end, child) || !visit(child)) return false;
    at = child.end;
  }
  return true;
}

// Reading stops at the first NUL, so a terminator counted in the length is not part of the text.
std::u16string TextValue(const ByteView& view, const Block& block) {
  std::u16string text;
  for (size_t i = 0; i < block.valueBytes / 2; ++i) {
    uint16_t unit = 0;
    view.U16(block.valueOffset + 2 * i, unit);
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}

}  // namespace

bool ParseVersionInfo(std::span<const uint8_t> bytes, VersionInfo& info) {
  ByteView view(bytes);
  info = VersionInfo{};
  Block root;
  if (!ReadBlock(view, 0, bytes.size(), root) || root.key != u"VS_VERSION_INFO") return false;
  // 52 bytes are the 13 DWORDs of the fixed file information.
  if (root.valueBytes != 52) return false;
  DWORD* fixed[] = {&info.signature,      &info.structVersion,    &info.fileVersionMS,
                    &info.fileVersionLS,  &info.productVersionMS, &info.productVersionLS,
                    &info.fileFlagsMask,  &info.fileFlags,        &info.fileOS,
                    &info.fileType,       &info.fileSubtype,      &info.fileDateMS,
                    &info.fileDateLS};
  // These reads cannot fall outside the data, because ReadBlock has already checked that the value
  // lies inside the block.
  for (size_t i = 0; i < 13; ++i) view.U32(root.valueOffset + 4 * i, *fixed[i]);
  if (info.signature != 0xFEEF04BD) return false;

  return ForEachChild(view, root, [&](const Block& section) {
    if (section.key == u"StringFileInfo") {
      return ForEachChild(view, section, [&](const Block& table) {
        // Only the first string table's entries are kept. Later tables are still walked, so damage
        // in them still makes parsing fail.
        const bool first = info.stringTableKey.empty();
        if (first) info.stringTableKey = table.key;
        return ForEachChild(view, table, [&](const Block& entry) {
          if (first) info.strings.push_back({entry.key, TextValue(view, entry), entry.valueLength});
          return true;
        });
      });
    }
    if (section.key == u"VarFileInfo") {
      return ForEachChild(view, section, [&](const Block& var) {
        if (var.key != u"Translation") return true;
        // Each translation takes 4 bytes, a language and then a code page. A value of 8 bytes
        // gives two pairs, and a trailing part shorter than 4 bytes is ignored.
        for (size_t i = 0; i + 4 <= var.valueBytes; i += 4) {
          uint16_t language = 0, codePage = 0;
          view.U16(var.valueOffset + i, language);
          view.U16(var.valueOffset + i + 2, codePage);
          info.translations.emplace_back(language, codePage);
        }
        return true;
      });
    }
    return true;  // other blocks are allowed and skipped
  });
}

}  // namespace velmor::host
