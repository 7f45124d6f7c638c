// Reading a host module (an ELF shared object) as data: its section headers, and in the
// section ".rsrc" the compiled resource image that the module carries.
#include <cstring>

#include "platform/host/resource_bytes.h"
#include "platform/host/resource_formats.h"

namespace velmor::host {
namespace {

constexpr uint16_t kTypeExecutable = 2;
constexpr uint16_t kTypeShared = 3;
constexpr uint32_t kSectionNoBits = 8;
constexpr char kResourceSection[] = ".rsrc";

struct SectionHeader {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Whether the 64-bit range [offset, offset + size) lies inside the file; checked before
// either value is narrowed to size_t, which on a 32-bit host would wrap a large one.
bool Inside(const ByteView& view, uint64_t offset, uint64_t size) {
  return offset <= view.Size() && size <= view.Size() - offset;
}

}  // namespace

bool LooksLikeElf(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
         bytes[3] == 'F';
}

bool ParseElfImage(ModuleImage& image) {
  image.format = ModuleFormat::Elf;
  ByteView view(image.bytes);
  uint8_t elfClass = 0, encoding = 0;
  if (!view.U8(4, elfClass) || !view.U8(5, encoding)) return false;
  if ((elfClass != 1 && elfClass != 2) || encoding != 1) return false;  // little-endian only
  const bool wide = elfClass == 2;

  uint16_t fileType = 0, entrySize = 0, count = 0, namesIndex = 0;
  uint64_t table = 0;
  if (!view.U16(16, fileType)) return false;
  if (fileType != kTypeExecutable && fileType != kTypeShared) return false;
  if (wide) {
    if (!view.U64(0x28, table) || !view.U16(0x3A, entrySize) || !view.U16(0x3C, count) ||
        !view.U16(0x3E, namesIndex))
      return false;
  } else {
    uint32_t table32 = 0;
    if (!view.U32(0x20, table32) || !view.U16(0x2E, entrySize) || !view.U16(0x30, count) ||
        !view.U16(0x32, namesIndex))
      return false;
    table = table32;
  }
  if (count == 0) return true;  // no section headers: nothing to find
  if (entrySize < (wide ? 64 : 40) || namesIndex >= count) return false;
  if (!Inside(view, table, uint64_t{count} * entrySize)) return false;

  auto readHeader = [&](size_t index, SectionHeader& header) {
    const size_t at = table + index * entrySize;
    view.U32(at, header.name);
    view.U32(at + 4, header.type);
    if (wide) {
      view.U64(at + 24, header.offset);
      view.U64(at + 32, header.size);
    } else {
      uint32_t offset = 0, size = 0;
      view.U32(at + 16, offset);
      view.U32(at + 20, size);
      header.offset = offset;
      header.size = size;
    }
  };
  SectionHeader names;
  readHeader(namesIndex, names);
  if (!Inside(view, names.offset, names.size)) return false;

  for (size_t i = 0; i < count; ++i) {
    SectionHeader header;
    readHeader(i, header);
    if (header.name >= names.size) continue;
    const size_t nameAt = names.offset + header.name;
    const size_t room = names.size - header.name;
    if (room < sizeof kResourceSection ||
        std::memcmp(&image.bytes[nameAt], kResourceSection, sizeof kResourceSection) != 0)
      continue;
    if (header.type == kSectionNoBits || !Inside(view, header.offset, header.size)) return false;
    image.hasResources = true;
    return ParseResImage(image.bytes, header.offset, header.size, image.resources) &&
           image.resources.size() <= kMaxResources;
  }
  return true;
}

}  // namespace velmor::host
