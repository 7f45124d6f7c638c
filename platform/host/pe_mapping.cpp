// Laying out a PE32 image in memory and reading its tables from there. Every RVA and every
// address found inside the image is checked against the image's size before it is used.
#include "platform/host/pe_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace velmor::host {
namespace {

// Relocation types sit in the top 4 bits of each 16-bit entry. Only these two are accepted.
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;
// Cap on a name read by ReadName. A string with no terminator within this many bytes is refused.
constexpr size_t kMaxNameLength = 4096;
// Caps the imports gathered across all DLLs, and the export names NamedExports walks, so a table
// with no terminating entry still ends.
constexpr size_t kMaxImportCount = 1 << 16;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Rounds up to a multiple of unit, e.g. 0x1801 with unit 0x1000 gives 0x2000.
size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// Unmaps the same rounded length Map mapped. base_ stays null when Map never mapped anything.
MappedPe::~MappedPe() {
  if (base_ != nullptr) munmap(base_, RoundUp(size_, PageSize()));
}

// Tries the preferred base first without displacing existing mappings, then any address whose
// whole range ends below 4 GiB. It copies the headers and each section's file bytes into the
// anonymous, zero-filled mapping, then relocates. On a relocation failure the mapping stays, and
// the destructor frees it.
DWORD MappedPe::Map(std::span<const uint8_t> file, const PeLayout& layout, std::string& problem) {
  // Kept so that Relocate, ReadImports, FindExport, ReadTls and Protect can work from the mapped
  // copy later.
  layout_ = layout;
  const size_t length = RoundUp(layout.imageSize, PageSize());
  // Mapped writable while it is filled in and bound; Protect() sets the final protections.
  constexpr int protection = PROT_READ | PROT_WRITE;
  void* at = mmap(reinterpret_cast<void*>(uintptr_t{layout.imageBase}), length, protection,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (at != MAP_FAILED && at != reinterpret_cast<void*>(uintptr_t{layout.imageBase})) {
    munmap(at, length);  // a kernel that ignores the flag placed it elsewhere
    at = MAP_FAILED;
  }
  if (at == MAP_FAILED) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
    flags |= MAP_32BIT;  // the image's own addresses are 32 bits wide
#endif
    at = mmap(nullptr, length, protection, flags, -1, 0);
    if (at == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    // The image stores 32-bit addresses, so its whole range must end at or below 4 GiB. For
    // example, a 0x3000-byte image at 0xFFFFE000 ends at 0x100001000 and is unmapped.
    if (uint64_t{reinterpret_cast<uintptr_t>(at)} + length > (uint64_t{1} << 32)) {
      munmap(at, length);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  base_ = static_cast<uint8_t*>(at);
  size_ = layout.imageSize;
  // The shift applied to each absolute address, modulo 2^32. For example, imageBase 0x10000000
  // mapped at 0x20000000 gives 0x10000000, so a stored 0x10001234 becomes 0x20001234.
  delta_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)) - layout.imageBase;

  // ReadPeLayout already checked these sizes. headersSize fits the file. Each rawSize fits the
  // file at rawOffset, and it is no larger than virtualSize, so the copy stays inside the image.
  std::memcpy(base_, file.data(), layout.headersSize);
  for (const PeSection& section : layout.sections)
    if (section.rawSize != 0)
      std::memcpy(base_ + section.virtualAddress, file.data() + section.rawOffset, section.rawSize);
  return Relocate(problem) ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
}

bool MappedPe::ReadU32(uint32_t rva, uint32_t& value) const {
  // Written as a subtraction so a large rva cannot wrap. rva equal to size_ - 3 leaves 3 bytes and
  // is refused.
  if (rva > size_ || size_ - rva < 4) return false;
  std::memcpy(&value, base_ + rva, 4);
  return true;
}

// Relocation blocks: a page RVA, the block's size, then 16-bit entries (type, offset in the
// page). The blocks are checked whether or not the image moved, so that a damaged table is
// refused the same way wherever the image lands.
bool MappedPe::Relocate(std::string& problem) {
  const PeDirectory& directory = layout_.relocations;
  // With no relocation table, the image is refused only when it moved and its characteristics
  // carry bit 0x0001, the case the message names. Otherwise it is accepted as mapped.
  if (directory.rva == 0 || directory.size == 0) {
    if (delta_ != 0 && (layout_.characteristics & 0x0001) != 0) {
      problem = "relocations stripped but the preferred base is taken";
      return false;
    }
    return true;
  }
  uint32_t at = directory.rva;
  const uint32_t end = directory.rva + directory.size;  // inside the image, checked by the layout
  // Loops while a full 8-byte block header remains. Fewer trailing bytes are ignored.
  while (end - at >= 8) {
    uint32_t pageRva = 0, blockSize = 0;
    ReadU32(at, pageRva);
    ReadU32(at + 4, blockSize);
    // A block must hold its 8-byte header, stay within the directory, and have an even size for
    // its 2-byte entries. Since every block is at least 8 bytes, at always advances and the loop
    // ends.
    if (blockSize < 8 || blockSize > end - at || (blockSize & 1) != 0) {
      problem = "relocation block of an impossible size";
      return false;
    }
    for (uint32_t entry = at + 8; entry < at + blockSize; entry += 2) {
      uint16_t value = 0;
      std::memcpy(&value, base_ + entry, 2);
      const uint16_t type = value >> 12;
      if (type == kRelocationAbsolute) continue;  // padding
      if (type != kRelocationHighLow) {
        problem = "relocation of a kind a PE32 image does not use";
        return false;
      }
      // Widened so the page RVA plus the 12-bit offset cannot wrap. The 4 bytes it names must lie
      // wholly inside the image.
      const uint64_t target = uint64_t{pageRva} + (value & 0x0FFF);
      if (target + 4 > size_) {
        problem = "relocation outside the image";
        return false;
      }
      if (delta_ != 0) {
        uint32_t word = 0;
        std::memcpy(&word, base_ + target, 4);
        // Wraps modulo 2^32, matching the delta's own wraparound.
        word += delta_;
        std::memcpy(base_ + target, &word, 4);
      }
    }
    at += blockSize;
  }
  return true;
}

// Fails when the name runs past the end of the image or reaches kMaxNameLength bytes without a
// terminator. name then holds the bytes read so far.
bool MappedPe::ReadName(uint32_t rva, std::string& name) const {
  name.clear();
  for (uint32_t i = 0; i < kMaxNameLength; ++i) {
    if (rva + uint64_t{i} >= size_) return false;
    const char c = static_cast<char>(base_[rva + i]);
    if (c == '\0') return true;
    name.push_back(c);
  }
  return false;
}

// Import descriptors of 20 bytes, ended by an empty one: the lookup table (names), the
// DLL's name, the address table (the slots to fill). Each lookup entry is an ordinal (top
// bit set) or the RVA of a hint and a name.
bool MappedPe::ReadImports(std::vector<PeImport>& imports, std::string& problem) const {
  imports.clear();
  const PeDirectory& directory = layout_.imports;
  if (directory.rva == 0) return true;
  // Descriptors are read until the empty one. ReadU32 fails on any descriptor that runs out of the
  // image, and that failure ends the loop too.
  for (uint32_t descriptor = directory.rva;; descriptor += 20) {
    uint32_t lookupRva = 0, nameRva = 0, slotsRva = 0;
    if (!ReadU32(descriptor, lookupRva) || !ReadU32(descriptor + 12, nameRva) ||
        !ReadU32(descriptor + 16, slotsRva)) {
      problem = "import directory outside the image";
      return false;
    }
    // Only the name and address-table fields decide the empty descriptor; the lookup RVA may be 0
    // in a real one.
    if (nameRva == 0 && slotsRva == 0) return true;
    std::string dll;
    if (!ReadName(nameRva, dll)) {
      problem = "imported DLL name outside the image";
      return false;
    }
    // Without a lookup table, the address table itself still holds the names before binding.
    const uint32_t lookup = lookupRva != 0 ? lookupRva : slotsRva;
    for (uint32_t i = 0;; ++i) {
      uint32_t entry = 0, slot = 0;
      if (imports.size() >= kMaxImportCount || !ReadU32(lookup + 4 * i, entry) ||
          !ReadU32(slotsRva + 4 * i, slot)) {
        problem = "import table outside the image";
        return false;
      }
      if (entry == 0) break;
      PeImport import;
      import.dll = dll;
      import.slotRva = slotsRva + 4 * i;
      if (entry & 0x80000000u) {
        import.ordinal = static_cast<uint16_t>(entry);
      } else if (!ReadName(entry + 2, import.name)) {
        problem = "imported function name outside the image";
        return false;
      }
      imports.push_back(std::move(import));
    }
  }
}

// Writes the resolved address into the import's slot. The import must come from this image's
// ReadImports, and the call must come before Protect, since the slot's section may not stay
// writable.
void MappedPe::Bind(const PeImport& import, uint32_t address) {
  std::memcpy(base_ + import.slotRva, &address, 4);
}

// With a null name, the lookup goes by ordinal, biased by the directory's base. For example, base
// 1 and ordinal 5 give index 4. Otherwise the names are searched in order, and the parallel 16-bit
// ordinal table gives the unbiased index into the function table.
std::optional<uint32_t> MappedPe::FindExport(const char* name, uint16_t ordinal) const {
  const PeDirectory& directory = layout_.exports;
  uint32_t base = 0, functionCount = 0, nameCount = 0, functionsRva = 0, namesRva = 0, ordinalsRva = 0;
  if (directory.rva == 0 || !ReadU32(directory.rva + 16, base) ||
      !ReadU32(directory.rva + 20, functionCount) || !ReadU32(directory.rva + 24, nameCount) ||
      !ReadU32(directory.rva + 28, functionsRva) || !ReadU32(directory.rva + 32, namesRva) ||
      !ReadU32(directory.rva + 36, ordinalsRva))
    return std::nullopt;
  uint32_t index = 0;
  if (name == nullptr) {
    if (ordinal < base) return std::nullopt;
    index = ordinal - base;
  } else {
    bool found = false;
    for (uint32_t i = 0; i < nameCount && !found; ++i) {
      uint32_t nameRva = 0;
      std::string exported;
      if (!ReadU32(namesRva + 4 * i, nameRva) || !ReadName(nameRva, exported)) return std::nullopt;
      if (exported != name) continue;
      // The ordinal table must hold entry i: 2*(i+1) bytes from ordinalsRva.
      if (ordinalsRva > size_ || size_ - ordinalsRva < 2 * (uint64_t{i} + 1)) return std::nullopt;
      uint16_t value = 0;
      std::memcpy(&value, base_ + ordinalsRva + 2 * i, 2);
      index = value;
      found = true;
    }
    if (!found) return std::nullopt;
  }
  uint32_t rva = 0;
  // An RVA of 0 is treated as no export.
  if (index >= functionCount || !ReadU32(functionsRva + 4 * index, rva) || rva == 0 || rva >= size_)
    return std::nullopt;
  // An address inside the export directory forwards to another DLL, which we do not follow.
  if (rva >= directory.rva && rva - directory.rva < directory.size) return std::nullopt;
  return rva;
}

std::vector<std::pair<std::string, uint32_t>> MappedPe::NamedExports() const {
  std::vector<std::pair<std::string, uint32_t>> exports;
  const PeDirectory& directory = layout_.exports;
  uint32_t nameCount = 0, namesRva = 0;
  if (directory.rva == 0 || !ReadU32(directory.rva + 24, nameCount) ||
      !ReadU32(directory.rva + 32, namesRva))
    return exports;
  // Stops at the first name that cannot be read. FindExport then drops forwarded entries, and a
  // repeated name resolves to its first occurrence.
  for (uint32_t i = 0; i < nameCount && i < kMaxImportCount; ++i) {
    uint32_t nameRva = 0;
    std::string name;
    if (!ReadU32(namesRva + 4 * i, nameRva) || !ReadName(nameRva, name)) break;
    if (auto rva = FindExport(name.c_str(), 0)) exports.emplace_back(std::move(name), *rva);
  }
  return exports;
}

// IMAGE_TLS_DIRECTORY32 holds addresses, not RVAs (relocated with the image); each is
// turned back into an offset and checked.
bool MappedPe::ReadTls(PeTls& tls, std::string& problem) const {
  tls = PeTls{};
  const PeDirectory& directory = layout_.tls;
  if (directory.rva == 0) return true;
  // These are the low 32 bits of the mapping. Map placed the whole image below 4 GiB, so addresses
  // the image holds compare directly against this.
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base_));
  auto inside = [&](uint32_t address) { return address >= base && address - base < size_; };
  uint32_t callbacks = 0;
  if (!ReadU32(directory.rva, tls.templateStart) || !ReadU32(directory.rva + 4, tls.templateEnd) ||
      !ReadU32(directory.rva + 8, tls.indexAddress) || !ReadU32(directory.rva + 12, callbacks) ||
      !ReadU32(directory.rva + 16, tls.zeroFill)) {
    problem = "TLS directory outside the image";
    return false;
  }
  // An empty template range is accepted as it stands. Otherwise it must start inside the image and
  // end after its start and no further than the image's end.
  const bool templateFits = tls.templateStart == tls.templateEnd ||
                            (inside(tls.templateStart) && tls.templateEnd > tls.templateStart &&
                             tls.templateEnd - base <= size_);
  // An index address of 0 is accepted. Otherwise the 4 bytes it names must lie inside the image.
  const bool indexFits =
      tls.indexAddress == 0 || (inside(tls.indexAddress) && size_ - (tls.indexAddress - base) >= 4);
  if (!templateFits || !indexFits || tls.zeroFill > kMaxImageSize) {
    problem = "TLS data outside the image";
    return false;
  }
  if (callbacks == 0) return true;
  // The callback array is a zero-ended list of addresses. Each slot is turned back into an offset
  // before it is read, and each callback must point into the image.
  for (uint32_t at = callbacks;; at += 4) {
    uint32_t callback = 0;
    if (!inside(at) || !ReadU32(at - base, callback)) {
      problem = "TLS callbacks outside the image";
      return false;
    }
    if (callback == 0) return true;
    if (!inside(callback) || tls.callbacks.size() > 64) {
      problem = "TLS callback outside the image";
      return false;
    }
    tls.callbacks.push_back(callback);
  }
}

bool MappedPe::Protect() {
  const size_t page = PageSize();
  // The headers become read-only, rounded up to whole pages.
  if (mprotect(base_, RoundUp(layout_.headersSize, page), PROT_READ) != 0) return false;
  for (const PeSection& section : layout_.sections) {
    int protection = PROT_NONE;
    if (section.characteristics & kSectionRead) protection |= PROT_READ;
    if (section.characteristics & kSectionWrite) protection |= PROT_WRITE;
    // Execute implies read. A section with none of the three flags becomes inaccessible.
    if (section.characteristics & kSectionExecute) protection |= PROT_EXEC | PROT_READ;
    const size_t length = RoundUp(section.virtualSize, page);
    // Sections go in the ascending order ReadPeLayout gave them. The first failing mprotect ends
    // the loop, so sections after it keep the writable mapping.
    if (length != 0 && mprotect(base_ + section.virtualAddress, length, protection) != 0) return false;
  }
  return true;
}

}  // namespace velmor::host
