// Reading a host module (an ELF shared object) as data: its section headers, and in the
// section ".rsrc" the compiled resource image that the module carries; and, before a
// module is loaded as code, a check that the file holds every segment it describes.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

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

// The loader maps each segment as its program header describes it, and a page of a
// mapping that lies past the end of the file raises SIGBUS when touched: a truncated
// module would crash the process inside the loader instead of failing to load. So the
// ELF header, the program-header table and the bytes of every segment must lie within
// the file. A file that is not ELF, or cannot be opened, is left to the loader.
DWORD CheckElfModuleFile(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return ERROR_SUCCESS;
  const std::streamoff end = file.tellg();
  if (end < 0) return ERROR_SUCCESS;
  const uint64_t fileSize = static_cast<uint64_t>(end);
  auto readAt = [&](uint64_t offset, std::vector<uint8_t>& bytes) {
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.gcount() == static_cast<std::streamsize>(bytes.size());
  };

  std::vector<uint8_t> header(std::min<uint64_t>(fileSize, 64));
  if (!readAt(0, header)) return ERROR_BAD_EXE_FORMAT;
  if (!LooksLikeElf(header)) return ERROR_SUCCESS;
  ByteView view(header);
  uint8_t elfClass = 0, encoding = 0;
  if (!view.U8(4, elfClass) || !view.U8(5, encoding)) return ERROR_BAD_EXE_FORMAT;
  if ((elfClass != 1 && elfClass != 2) || encoding != 1) return ERROR_BAD_EXE_FORMAT;
  const bool wide = elfClass == 2;
  uint64_t table = 0;
  uint16_t entrySize = 0, count = 0;
  if (wide) {
    if (!view.U64(0x20, table) || !view.U16(0x36, entrySize) || !view.U16(0x38, count))
      return ERROR_BAD_EXE_FORMAT;
  } else {
    uint32_t table32 = 0;
    if (!view.U32(0x1C, table32) || !view.U16(0x2A, entrySize) || !view.U16(0x2C, count))
      return ERROR_BAD_EXE_FORMAT;
    table = table32;
  }
  // 0xFFFF would move the count into the first section header; no module of ours does.
  if (count == 0 || count == 0xFFFF || entrySize < (wide ? 56 : 32)) return ERROR_BAD_EXE_FORMAT;
  const uint64_t tableSize = uint64_t{count} * entrySize;
  if (table > fileSize || tableSize > fileSize - table) return ERROR_BAD_EXE_FORMAT;

  std::vector<uint8_t> headers(tableSize);
  if (!readAt(table, headers)) return ERROR_BAD_EXE_FORMAT;
  ByteView entries(headers);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * entrySize;
    uint64_t offset = 0, size = 0;
    if (wide) {
      entries.U64(at + 8, offset);
      entries.U64(at + 32, size);
    } else {
      uint32_t offset32 = 0, size32 = 0;
      entries.U32(at + 4, offset32);
      entries.U32(at + 16, size32);
      offset = offset32;
      size = size32;
    }
    if (size != 0 && (offset > fileSize || size > fileSize - offset)) return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_SUCCESS;
}

}  // namespace velmor::host
