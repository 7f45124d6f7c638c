// Laying out a PE32 or PE32+ image in memory. Every field that steers a copy or a write into
// the mapped image is checked first, once (CheckMappable): sections inside the file and
// inside the image, directories inside the image, sizes within reason; relocations are
// checked as they are applied.
#include "platform/host/modules/pe_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace velmor::host {
namespace {

constexpr uint16_t kImageFileDll = 0x2000;
constexpr uint16_t kRelocationsStripped = 0x0001;
constexpr size_t kMaxSections = 96;
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;  // a 32-bit address: PE32
constexpr uint16_t kRelocationDir64 = 10;   // a 64-bit address: PE32+
// Where the addresses a process may use end: for a 32-bit one, even a large-address-aware one
// on 64-bit Windows, the top 64 KiB below 4 GiB are never mapped; a 64-bit one has 128 TiB,
// less the top 64 KiB.
constexpr uint64_t kUserAddressEnd32 = 0xFFFF0000;
constexpr uint64_t kUserAddressEnd64 = 0x7FFFFFFF0000;
// The directories the loader reads or fills from the mapped image.
constexpr PeDirectoryIndex kLoadedDirectories[] = {kPeExportDirectory, kPeImportDirectory, kPeRelocationDirectory,
                                                   kPeTlsDirectory};

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

std::string Hex(uint64_t value) { return ByteReader::Hex(value); }

bool InsideImage(uint32_t rva, uint32_t size, uint32_t imageSize) {
  return rva <= imageSize && size <= imageSize - rva;
}

// The optional header's sizes, alignments, entry point and base.
bool CheckOptionalHeader(const PeHeaders& headers, size_t fileSize, ReadError& error) {
  auto refuse = [&](const std::string& problem) {
    error.Set(pe::OptionalHeader::kName, headers.optionalHeaderOffset, Addressing::kFileOffset, problem);
    return false;
  };
  if (headers.imageSize == 0 || headers.imageSize > kMaxImageSize)
    return refuse("absurd image size " + Hex(headers.imageSize));
  if (headers.headersSize == 0 || headers.headersSize > headers.imageSize || headers.headersSize > fileSize)
    return refuse("headers size " + Hex(headers.headersSize) + " lies outside the file or the image");
  // Sections are mapped page by page, so their addresses must fall on page boundaries.
  if (headers.sectionAlignment < 0x1000 || (headers.sectionAlignment & 0xFFF) != 0 ||
      (headers.imageBase & 0xFFFF) != 0 || headers.fileAlignment == 0)
    return refuse("alignment or base unfit for mapping");
  if (headers.entryPoint != 0 && headers.entryPoint >= headers.imageSize)
    return refuse("entry point " + Hex(headers.entryPoint) + " lies outside the image");
  // Windows maps no image at address 0, nor one that would run past the addresses a process
  // of its kind may use; relocating such an image would move its code by an amount it was
  // never linked for.
  if (headers.imageBase == 0) return refuse("image base 0, where no image is mapped");
  const uint64_t addressEnd = headers.pe32Plus ? kUserAddressEnd64 : kUserAddressEnd32;
  if (headers.imageBase > addressEnd || addressEnd - headers.imageBase < headers.imageSize)
    return refuse("image of " + Hex(headers.imageSize) + " bytes at " + Hex(headers.imageBase) +
                  " runs past the " + (headers.pe32Plus ? "64" : "32") + "-bit address space (" + Hex(addressEnd) +
                  ")");
  return true;
}

bool CheckDirectories(const PeHeaders& headers, ReadError& error) {
  const size_t directories =
      headers.optionalHeaderOffset + (headers.pe32Plus ? pe::kDirectoriesPe32Plus : pe::kDirectoriesPe32);
  for (PeDirectoryIndex index : kLoadedDirectories) {
    const PeDirectory& directory = headers.Directory(index);
    if (directory.rva == 0) continue;
    auto refuse = [&](const char* where) {
      error.Set(pe::DataDirectory::kName, directories + pe::DataDirectory::kSize * index, Addressing::kFileOffset,
                "number " + std::to_string(index) + " lies " + where);
      return false;
    };
    if (!InsideImage(directory.rva, directory.size, headers.imageSize)) return refuse("outside the image");
    // The headers are mapped read-only and hold no tables the loader reads or fills.
    if (directory.rva < headers.headersSize) return refuse("inside the headers");
  }
  return true;
}

bool CheckSections(const PeHeaders& headers, size_t fileSize, ReadError& error) {
  if (headers.sections.empty() || headers.sections.size() > kMaxSections) {
    error.Set(pe::PeHeader::kName, headers.peHeaderOffset, Addressing::kFileOffset,
              "absurd section count " + std::to_string(headers.sections.size()));
    return false;
  }
  uint32_t previousEnd = headers.headersSize;
  for (size_t i = 0; i < headers.sections.size(); ++i) {
    const PeSection& section = headers.sections[i];
    const PeSection::Mapped mapped = section.MappedSpan();
    auto refuse = [&](const char* problem) {
      error.Set(pe::SectionHeader::kName, headers.sectionTableOffset + pe::SectionHeader::kSize * i,
                Addressing::kFileOffset, "section \"" + section.name + "\" " + problem);
      return false;
    };
    if ((section.virtualAddress & 0xFFF) != 0 || section.virtualAddress < previousEnd)
      return refuse("is misaligned or overlapping another");
    if (!InsideImage(section.virtualAddress, mapped.span, headers.imageSize))
      return refuse("lies outside the image");
    if (mapped.fileBytes != 0 && (section.rawOffset > fileSize || mapped.fileBytes > fileSize - section.rawOffset))
      return refuse("lies outside the file");
    previousEnd = section.virtualAddress + mapped.span;
  }
  return true;
}

bool InSomeSection(const PeHeaders& headers, uint32_t rva) {
  for (const PeSection& section : headers.sections)
    if (rva >= section.virtualAddress && rva - section.virtualAddress < section.MappedSpan().span) return true;
  return false;
}

// Room for `length` bytes at the image's preferred base, else anywhere its addresses reach.
UniqueMapping Reserve(const PeHeaders& headers, size_t length) {
  // Mapped writable while it is filled in and bound; Protect() sets the final protections.
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  if (headers.imageBase <= UINTPTR_MAX) {
    const auto preferred = reinterpret_cast<void*>(static_cast<uintptr_t>(headers.imageBase));
    UniqueMapping at(
        mmap(preferred, length, kProtection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0), length);
    if (at.Get() == preferred) return at;  // else a kernel that ignores the flag placed it elsewhere
  }
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
  if (!headers.pe32Plus) flags |= MAP_32BIT;  // a PE32 image's own addresses are 32 bits wide
#endif
  UniqueMapping at(mmap(nullptr, length, kProtection, flags, -1, 0), length);
  if (at && !headers.pe32Plus && uint64_t{reinterpret_cast<uintptr_t>(at.Get())} + length > (uint64_t{1} << 32))
    return UniqueMapping();
  return at;
}

}  // namespace

bool CheckMappable(const PeHeaders& headers, size_t fileSize, ReadError& error) {
  if ((headers.characteristics & kImageFileDll) == 0) {
    error.Set(pe::PeHeader::kName, headers.peHeaderOffset, Addressing::kFileOffset, "not a DLL");
    return false;
  }
  if (!CheckOptionalHeader(headers, fileSize, error) || !CheckDirectories(headers, error) ||
      !CheckSections(headers, fileSize, error))
    return false;
  if (headers.entryPoint != 0 && !InSomeSection(headers, headers.entryPoint)) {
    error.Set(pe::OptionalHeader::kName, headers.optionalHeaderOffset, Addressing::kFileOffset,
              "entry point " + Hex(headers.entryPoint) + " lies in no section");
    return false;
  }
  return true;
}

ModuleResult MappedPe::Map(std::span<const uint8_t> file, const PeHeaders& headers) {
  ReadError error;
  if (!CheckMappable(headers, file.size(), error))
    return ModuleResult::Failure(ERROR_BAD_EXE_FORMAT, error.Message());
  headers_ = headers;
  const size_t length = RoundUp(headers.imageSize, PageSize());
  mapping_ = Reserve(headers, length);
  if (!mapping_)
    return ModuleResult::Failure(ERROR_NOT_ENOUGH_MEMORY,
                                 "no room for an image of " + Hex(headers.imageSize) + " bytes");
  delta_ = uint64_t{reinterpret_cast<uintptr_t>(Base())} - headers.imageBase;

  std::memcpy(Base(), file.data(), headers.headersSize);
  for (const PeSection& section : headers.sections) {
    const PeSection::Mapped mapped = section.MappedSpan();
    if (mapped.fileBytes != 0)
      std::memcpy(Base() + section.virtualAddress, file.data() + section.rawOffset, mapped.fileBytes);
  }
  if (!Relocate(error)) return ModuleResult::Failure(ERROR_BAD_EXE_FORMAT, error.Message());
  return {};
}

// Relocation blocks: a page RVA, the block's size, then 16-bit entries (type, offset in the
// page): 32-bit addresses in a PE32 image, 64-bit ones in PE32+. The blocks are checked
// whether or not the image moved, so that a damaged table is refused the same way wherever
// the image lands.
bool MappedPe::Relocate(ReadError& error) {
  const PeDirectory& directory = headers_.Directory(kPeRelocationDirectory);
  if (directory.rva == 0 || directory.size == 0) {
    if (delta_ != 0 && (headers_.characteristics & kRelocationsStripped) != 0) {
      error.Set(pe::PeHeader::kName, headers_.peHeaderOffset, Addressing::kFileOffset,
                "relocations stripped but the preferred base is taken");
      return false;
    }
    return true;
  }
  const uint16_t addressKind = headers_.pe32Plus ? kRelocationDir64 : kRelocationHighLow;
  const uint32_t addressSize = headers_.AddressSize();
  ByteReader table;
  // Inside the image, checked by CheckMappable.
  if (!ByteReader(Bytes(), error, "image", 0, Addressing::kRva)
           .Window(directory.rva, directory.size, "relocation table", table))
    return false;
  while (table.Remaining() >= pe::RelocationBlock::kSize) {
    const size_t at = table.Offset();
    Record<pe::RelocationBlock> block;
    if (!table.ReadRecord(at, block)) return false;
    const uint32_t pageRva = block[pe::RelocationBlock::pageRva];
    const uint32_t blockSize = block[pe::RelocationBlock::blockSize];
    ByteReader entries;
    if (blockSize < pe::RelocationBlock::kSize || (blockSize & 1) != 0 ||
        !table.Window(at, blockSize, "relocation block", entries)) {
      error.Clear();
      return block.Fail("block of an impossible size " + Hex(blockSize));
    }
    if (!entries.Skip(pe::RelocationBlock::kSize)) return false;
    while (!entries.AtEnd()) {
      const size_t entryAt = entries.Offset();
      uint16_t value = 0;
      if (!entries.Read(value)) return false;
      const uint16_t type = value >> 12;
      if (type == kRelocationAbsolute) continue;  // padding
      if (type != addressKind)
        return entries.Fail("relocation entry", entryAt,
                            std::string("relocation of a kind a ") + (headers_.pe32Plus ? "PE32+" : "PE32") +
                                " image does not use (" + std::to_string(type) + ")");
      const uint64_t target = uint64_t{pageRva} + (value & 0x0FFF);
      if (target + addressSize > Size())
        return entries.Fail("relocation entry", entryAt, "relocation outside the image, at " + Hex(target));
      if (delta_ != 0) {
        // Little-endian: the low bytes of the moved address are the moved low bytes.
        uint64_t address = 0;
        std::memcpy(&address, Base() + target, addressSize);
        address += delta_;
        std::memcpy(Base() + target, &address, addressSize);
      }
    }
    if (!table.Seek(at + blockSize)) return false;
  }
  return true;
}

void MappedPe::Bind(uint32_t slotRva, uintptr_t address) {
  const uint64_t value = address;
  std::memcpy(Base() + slotRva, &value, headers_.AddressSize());
}

bool MappedPe::Protect(std::string& error) {
  const size_t page = PageSize();
  if (mprotect(Base(), RoundUp(headers_.headersSize, page), PROT_READ) != 0) {
    error = std::string("cannot make the headers read-only: ") + std::strerror(errno);
    return false;
  }
  for (const PeSection& section : headers_.sections) {
    int protection = PROT_NONE;
    if (section.characteristics & kSectionRead) protection |= PROT_READ;
    if (section.characteristics & kSectionWrite) protection |= PROT_WRITE;
    if (section.characteristics & kSectionExecute) protection |= PROT_EXEC | PROT_READ;
    const size_t length = RoundUp(section.MappedSpan().span, page);
    if (length != 0 && mprotect(Base() + section.virtualAddress, length, protection) != 0) {
      error = "cannot protect section \"" + section.name + "\": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace velmor::host
