// Laying out a PE32 or PE32+ image in memory and reading its tables from there. Every RVA and every
// address found inside the image is checked against the image's size before it is used.
#include "platform/host/modules/pe_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace velmor::host {
namespace {

constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;  // a 32-bit address: PE32
constexpr uint16_t kRelocationDir64 = 10;   // a 64-bit address: PE32+
constexpr size_t kMaxNameLength = 4096;
constexpr size_t kMaxImportCount = 1 << 16;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// The fields of a TLS directory of either width (pe::TlsDirectory or pe::TlsDirectory64).
template <typename Directory>
bool ReadTlsDirectory(const ByteReader& image, uint32_t rva, PeTls& tls, uint64_t& callbacks) {
  Record<Directory> record;
  if (!image.ReadRecord(rva, record)) return false;
  tls.templateStart = record[Directory::templateStart];
  tls.templateEnd = record[Directory::templateEnd];
  tls.indexAddress = record[Directory::indexAddress];
  tls.zeroFill = record[Directory::zeroFill];
  callbacks = record[Directory::callbacks];
  return true;
}

}  // namespace

MappedPe::~MappedPe() {
  if (base_ != nullptr) munmap(base_, RoundUp(size_, PageSize()));
}

DWORD MappedPe::Map(std::span<const uint8_t> file, const PeLayout& layout, std::string& problem) {
  layout_ = layout;
  const size_t length = RoundUp(layout.imageSize, PageSize());
  // Mapped writable while it is filled in and bound; Protect() sets the final protections.
  constexpr int protection = PROT_READ | PROT_WRITE;
  void* at = MAP_FAILED;
  if (layout.imageBase <= UINTPTR_MAX) {
    const auto preferred = reinterpret_cast<void*>(static_cast<uintptr_t>(layout.imageBase));
    at = mmap(preferred, length, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED && at != preferred) {
      munmap(at, length);  // a kernel that ignores the flag placed it elsewhere
      at = MAP_FAILED;
    }
  }
  if (at == MAP_FAILED) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
    if (!layout.pe32Plus) flags |= MAP_32BIT;  // a PE32 image's own addresses are 32 bits wide
#endif
    at = mmap(nullptr, length, protection, flags, -1, 0);
    if (at == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    if (!layout.pe32Plus && uint64_t{reinterpret_cast<uintptr_t>(at)} + length > (uint64_t{1} << 32)) {
      munmap(at, length);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  base_ = static_cast<uint8_t*>(at);
  size_ = layout.imageSize;
  delta_ = uint64_t{reinterpret_cast<uintptr_t>(at)} - layout.imageBase;

  std::memcpy(base_, file.data(), layout.headersSize);
  for (const PeSection& section : layout.sections)
    if (section.rawSize != 0)
      std::memcpy(base_ + section.virtualAddress, file.data() + section.rawOffset, section.rawSize);
  return Relocate(problem) ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
}

bool MappedPe::ReadU32(uint32_t rva, uint32_t& value) const {
  if (rva > size_ || size_ - rva < 4) return false;
  std::memcpy(&value, base_ + rva, 4);
  return true;
}

bool MappedPe::ReadAddress(uint32_t rva, uint64_t& value) const {
  if (rva > size_ || size_ - rva < AddressSize()) return false;
  value = 0;
  std::memcpy(&value, base_ + rva, AddressSize());
  return true;
}

ByteReader MappedPe::Image(ReadError& error) const {
  return ByteReader(std::span<const uint8_t>(base_, size_), error, "image", 0, Addressing::kRva);
}

// Relocation blocks: a page RVA, the block's size, then 16-bit entries (type, offset in the
// page): 32-bit addresses in a PE32 image, 64-bit ones in PE32+. The blocks are checked
// whether or not the image moved, so that a damaged table is refused the same way wherever
// the image lands.
bool MappedPe::Relocate(std::string& problem) {
  const PeDirectory& directory = layout_.relocations;
  if (directory.rva == 0 || directory.size == 0) {
    if (delta_ != 0 && (layout_.characteristics & 0x0001) != 0) {
      problem = "relocations stripped but the preferred base is taken";
      return false;
    }
    return true;
  }
  const uint16_t addressKind = layout_.pe32Plus ? kRelocationDir64 : kRelocationHighLow;
  const uint32_t addressSize = AddressSize();
  ReadError error;
  ByteReader table;
  // Inside the image, checked by the layout.
  if (!Image(error).Window(directory.rva, directory.size, "relocation table", table))
    return Explain(error, problem);
  while (table.Remaining() >= pe::RelocationBlock::kSize) {
    const size_t at = table.Offset();
    Record<pe::RelocationBlock> block;
    if (!table.ReadRecord(at, block)) return Explain(error, problem);
    const uint32_t pageRva = block[pe::RelocationBlock::pageRva];
    const uint32_t blockSize = block[pe::RelocationBlock::blockSize];
    ByteReader entries;
    if (blockSize < pe::RelocationBlock::kSize || (blockSize & 1) != 0 ||
        !table.Window(at, blockSize, "relocation block", entries)) {
      error.Clear();
      block.Fail("block of an impossible size " + ByteReader::Hex(blockSize));
      return Explain(error, problem);
    }
    if (!entries.Skip(pe::RelocationBlock::kSize)) return Explain(error, problem);
    while (!entries.AtEnd()) {
      const size_t entryAt = entries.Offset();
      uint16_t value = 0;
      if (!entries.Read(value)) return Explain(error, problem);
      const uint16_t type = value >> 12;
      if (type == kRelocationAbsolute) continue;  // padding
      if (type != addressKind) {
        entries.Fail("relocation entry", entryAt,
                     std::string("relocation of a kind a ") + (layout_.pe32Plus ? "PE32+" : "PE32") +
                         " image does not use (" + std::to_string(type) + ")");
        return Explain(error, problem);
      }
      const uint64_t target = uint64_t{pageRva} + (value & 0x0FFF);
      if (target + addressSize > size_) {
        entries.Fail("relocation entry", entryAt, "relocation outside the image, at " + ByteReader::Hex(target));
        return Explain(error, problem);
      }
      if (delta_ != 0) {
        // Little-endian: the low bytes of the moved address are the moved low bytes.
        uint64_t address = 0;
        std::memcpy(&address, base_ + target, addressSize);
        address += delta_;
        std::memcpy(base_ + target, &address, addressSize);
      }
    }
    if (!table.Seek(at + blockSize)) return Explain(error, problem);
  }
  return true;
}

bool MappedPe::Explain(const ReadError& error, std::string& problem) {
  problem = error.Message();
  return false;
}

bool MappedPe::ReadName(uint32_t rva, const char* what, std::string& name, ReadError& error) const {
  ByteReader text;
  return Image(error).Tail(rva, what, text) && text.ReadCString(name, what, kMaxNameLength);
}

// Import descriptors of 20 bytes, ended by an empty one: the lookup table (names), the
// DLL's name, the address table (the slots to fill). Each lookup entry, as wide as an
// address of the image, is an ordinal (top bit set) or the RVA of a hint and a name.
bool MappedPe::ReadImports(std::vector<PeImport>& imports, std::string& problem) const {
  imports.clear();
  const PeDirectory& directory = layout_.imports;
  if (directory.rva == 0) return true;
  const uint32_t entrySize = AddressSize();
  const uint64_t byOrdinal = uint64_t{1} << (8 * entrySize - 1);
  ReadError error;
  const ByteReader image = Image(error);
  ByteReader descriptors;
  if (!image.Tail(directory.rva, "import directory", descriptors)) return Explain(error, problem);
  for (size_t index = 0;; ++index) {
    Record<pe::ImportDescriptor> descriptor;
    if (!descriptors.ReadRecord(index * pe::ImportDescriptor::kSize, descriptor)) return Explain(error, problem);
    const uint32_t lookupRva = descriptor[pe::ImportDescriptor::lookupRva];
    const uint32_t nameRva = descriptor[pe::ImportDescriptor::nameRva];
    const uint32_t slotsRva = descriptor[pe::ImportDescriptor::addressRva];
    if (nameRva == 0 && slotsRva == 0) return true;
    std::string dll;
    if (!ReadName(nameRva, "imported DLL name", dll, error)) return Explain(error, problem);
    ByteReader lookup, slots;
    // Without a lookup table the address table names the functions until it is bound.
    if (!image.Tail(lookupRva != 0 ? lookupRva : slotsRva,
                    lookupRva != 0 ? "import lookup table" : "import address table", lookup) ||
        !image.Tail(slotsRva, "import address table", slots))
      return Explain(error, problem);
    for (uint32_t i = 0;; ++i) {
      if (imports.size() >= kMaxImportCount) {
        descriptor.Fail("more imported functions than any module has");
        return Explain(error, problem);
      }
      uint64_t entry = 0;
      const size_t at = size_t{entrySize} * i;
      ByteReader entryBytes, slot;
      if (!lookup.Window(at, entrySize, "import lookup entry", entryBytes) ||
          !slots.Window(at, entrySize, "import address slot", slot))
        return Explain(error, problem);
      std::memcpy(&entry, entryBytes.Bytes().data(), entrySize);
      if (entry == 0) break;
      PeImport import;
      import.dll = dll;
      import.slotRva = slotsRva + entrySize * i;
      if (entry & byOrdinal) {
        import.ordinal = static_cast<uint16_t>(entry);
      } else if (entry > 0x7FFFFFFFu) {
        lookup.Fail("import lookup entry", at, "names a function beyond the image, at " + ByteReader::Hex(entry));
        return Explain(error, problem);
      } else if (!ReadName(static_cast<uint32_t>(entry) + 2, "imported function name", import.name, error)) {
        return Explain(error, problem);
      }
      imports.push_back(std::move(import));
    }
  }
}

void MappedPe::Bind(const PeImport& import, uintptr_t address) {
  const uint64_t value = address;
  std::memcpy(base_ + import.slotRva, &value, AddressSize());
}

// Looking an export up answers only found or not: a damaged export table has nothing to
// give, which the caller reports as a missing entry point.
std::optional<uint32_t> MappedPe::FindExport(const char* name, uint16_t ordinal) const {
  const PeDirectory& directory = layout_.exports;
  if (directory.rva == 0) return std::nullopt;
  ReadError error;
  const ByteReader image = Image(error);
  Record<pe::ExportDirectory> exports;
  if (!image.ReadRecord(directory.rva, exports)) return std::nullopt;
  const uint32_t base = exports[pe::ExportDirectory::ordinalBase];
  const uint32_t functionCount = exports[pe::ExportDirectory::functionCount];
  const uint32_t nameCount = exports[pe::ExportDirectory::nameCount];
  ByteReader functions, names, ordinals;
  if (!image.Tail(exports[pe::ExportDirectory::functionsRva], "export address table", functions) ||
      !image.Tail(exports[pe::ExportDirectory::namesRva], "export name table", names) ||
      !image.Tail(exports[pe::ExportDirectory::ordinalsRva], "export ordinal table", ordinals))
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
      if (!names.ReadAt(4 * uint64_t{i}, nameRva) || !ReadName(nameRva, "exported name", exported, error))
        return std::nullopt;
      if (exported != name) continue;
      uint16_t value = 0;
      if (!ordinals.ReadAt(2 * uint64_t{i}, value)) return std::nullopt;
      index = value;
      found = true;
    }
    if (!found) return std::nullopt;
  }
  uint32_t rva = 0;
  if (index >= functionCount || !functions.ReadAt(4 * uint64_t{index}, rva) || rva == 0 || rva >= size_)
    return std::nullopt;
  // An address inside the export directory forwards to another DLL, which we do not follow.
  if (rva >= directory.rva && rva - directory.rva < directory.size) return std::nullopt;
  return rva;
}

std::vector<std::pair<std::string, uint32_t>> MappedPe::NamedExports() const {
  std::vector<std::pair<std::string, uint32_t>> exports;
  const PeDirectory& directory = layout_.exports;
  if (directory.rva == 0) return exports;
  ReadError error;
  const ByteReader image = Image(error);
  Record<pe::ExportDirectory> record;
  ByteReader names;
  if (!image.ReadRecord(directory.rva, record) ||
      !image.Tail(record[pe::ExportDirectory::namesRva], "export name table", names))
    return exports;
  const uint32_t nameCount = record[pe::ExportDirectory::nameCount];
  for (uint32_t i = 0; i < nameCount && i < kMaxImportCount; ++i) {
    uint32_t nameRva = 0;
    std::string name;
    if (!names.ReadAt(4 * uint64_t{i}, nameRva) || !ReadName(nameRva, "exported name", name, error)) break;
    if (auto rva = FindExport(name.c_str(), 0)) exports.emplace_back(std::move(name), *rva);
  }
  return exports;
}

// The TLS directory (IMAGE_TLS_DIRECTORY32 or 64) holds addresses, not RVAs (relocated with
// the image); each is turned back into an offset and checked.
bool MappedPe::ReadTls(PeTls& tls, std::string& problem) const {
  tls = PeTls{};
  const PeDirectory& directory = layout_.tls;
  if (directory.rva == 0) return true;
  ReadError error;
  const ByteReader image = Image(error);
  const uint64_t base = reinterpret_cast<uintptr_t>(base_);
  auto inside = [&](uint64_t address) { return address >= base && address - base < size_; };
  uint64_t callbacks = 0;
  const bool read = layout_.pe32Plus ? ReadTlsDirectory<pe::TlsDirectory64>(image, directory.rva, tls, callbacks)
                                     : ReadTlsDirectory<pe::TlsDirectory>(image, directory.rva, tls, callbacks);
  if (!read) return Explain(error, problem);
  const bool templateFits =
      tls.templateStart == tls.templateEnd ||
      (inside(tls.templateStart) && tls.templateEnd > tls.templateStart && tls.templateEnd - base <= size_);
  const bool indexFits =
      tls.indexAddress == 0 || (inside(tls.indexAddress) && size_ - (tls.indexAddress - base) >= 4);
  if (!templateFits || !indexFits || tls.zeroFill > kMaxImageSize) {
    error.Set(pe::TlsDirectory::kName, directory.rva, Addressing::kRva, "TLS data outside the image");
    return Explain(error, problem);
  }
  if (callbacks == 0) return true;
  if (!inside(callbacks)) {
    error.Set(pe::TlsDirectory::kName, directory.rva, Addressing::kRva,
              "TLS callbacks outside the image, at " + ByteReader::Hex(callbacks));
    return Explain(error, problem);
  }
  ByteReader list;
  if (!image.Tail(static_cast<size_t>(callbacks - base), "TLS callback list", list))
    return Explain(error, problem);
  for (;;) {
    const size_t at = list.Offset();
    uint64_t callback = 0;
    ByteReader entry;
    if (!list.Window(at, AddressSize(), "TLS callback", entry) || !list.Skip(AddressSize()))
      return Explain(error, problem);
    std::memcpy(&callback, entry.Bytes().data(), AddressSize());
    if (callback == 0) return true;
    if (!inside(callback) || tls.callbacks.size() > 64) {
      list.Fail("TLS callback", at, "TLS callback outside the image, at " + ByteReader::Hex(callback));
      return Explain(error, problem);
    }
    tls.callbacks.push_back(callback);
  }
}

bool MappedPe::Protect() {
  const size_t page = PageSize();
  if (mprotect(base_, RoundUp(layout_.headersSize, page), PROT_READ) != 0) return false;
  for (const PeSection& section : layout_.sections) {
    int protection = PROT_NONE;
    if (section.characteristics & kSectionRead) protection |= PROT_READ;
    if (section.characteristics & kSectionWrite) protection |= PROT_WRITE;
    if (section.characteristics & kSectionExecute) protection |= PROT_EXEC | PROT_READ;
    const size_t length = RoundUp(section.virtualSize, page);
    if (length != 0 && mprotect(base_ + section.virtualAddress, length, protection) != 0) return false;
  }
  return true;
}

}  // namespace velmor::host
