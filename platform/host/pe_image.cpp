// Reading a PE image (the Windows DLL) as data: its headers and section table, the resource
// directory (type / name / language tree), and for inspection the export and import
// directories. Every relative virtual address is translated through the section table and
// checked against the file's bytes.
#include <string>

#include "platform/host/resource_bytes.h"
#include "platform/host/resource_formats.h"

namespace velmor::host {
namespace {

// Positions in the optional header's data directory array, in the order the PE format fixes.
constexpr size_t kDirectoryExport = 0;
constexpr size_t kDirectoryImport = 1;
constexpr size_t kDirectoryResource = 2;
constexpr size_t kMaxNameLength = 4096;
// Caps import descriptors, imported functions across all DLLs, and exported names, so an oversized
// table cannot make parsing run unbounded.
constexpr size_t kMaxImports = 1 << 16;

// One 40-byte section header, reduced to the fields read at offsets 8, 12, 16 and 20.
struct Section {
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

class PeReader {
 public:
  // The bytes are viewed, not copied, so image must outlive the reader; results are appended to
  // image.
  explicit PeReader(ModuleImage& image) : image_(image), view_(image.bytes) {}

  bool Parse() {
    uint32_t peOffset = 0;
    // Offset 0x3C of the DOS header holds the file offset of the PE signature.
    if (!view_.U32(0x3C, peOffset)) return false;
    uint32_t signature = 0;
    if (!view_.U32(peOffset, signature) || signature != 0x00004550) return false;  // "PE\0\0"
    const size_t coff = size_t{peOffset} + 4;
    uint16_t sectionCount = 0, optionalSize = 0;
    // Machine type, section count and optional header size lie at offsets 0, 2 and 16 of the
    // 20-byte COFF header.
    if (!view_.U16(coff, image_.machine) || !view_.U16(coff + 2, sectionCount) ||
        !view_.U16(coff + 16, optionalSize))
      return false;
    const size_t optional = coff + 20;
    if (!view_.Contains(optional, optionalSize)) return false;
    uint16_t magic = 0;
    if (!view_.U16(optional, magic)) return false;
    size_t countOffset = 0;
    // The magic selects PE32 (0x10B) or PE32+ (0x20B): the directory count moves from offset 92 to
    // 108, and import thunks widen from 4 to 8 bytes.
    if (magic == 0x10B) {
      countOffset = 92;
      thunkSize_ = 4;
    } else if (magic == 0x20B) {
      countOffset = 108;
      thunkSize_ = 8;
    } else {
      return false;
    }
    uint32_t directoryCount = 0;
    if (countOffset + 4 > optionalSize || !view_.U32(optional + countOffset, directoryCount))
      return false;
    // Offset 60 holds the size of the headers in both layouts; Translate maps RVAs below it
    // directly.
    if (!view_.U32(optional + 60, headersSize_)) return false;
    // At most 16 directories are read, each of which must lie inside the declared optional header.
    for (size_t i = 0; i < 16 && i < directoryCount; ++i) {
      const size_t at = countOffset + 4 + 8 * i;
      if (at + 8 > optionalSize) return false;
      view_.U32(optional + at, directories_[i].rva);
      view_.U32(optional + at + 4, directories_[i].size);
    }
    const size_t table = optional + optionalSize;
    if (!view_.Contains(table, size_t{sectionCount} * 40)) return false;
    for (size_t i = 0; i < sectionCount; ++i) {
      Section section;
      const size_t at = table + 40 * i;
      view_.U32(at + 8, section.virtualSize);
      view_.U32(at + 12, section.virtualAddress);
      view_.U32(at + 16, section.rawSize);
      view_.U32(at + 20, section.rawOffset);
      sections_.push_back(section);
    }
    // A failure in any part fails the whole parse, but entries already appended stay in image.
    return ReadResources() && ReadExports() && ReadImports();
  }

 private:
  // File offset of `rva` and how many bytes of its section follow it in the file.
  bool Translate(uint32_t rva, size_t& offset, size_t& available) const {
    // The first matching section wins. Example: virtual address 0x1000, raw offset 0x400, raw size
    // 0x200, virtual size 0x300; rva 0x1150 maps to offset 0x550 with 0xB0 bytes available.
    for (const Section& section : sections_) {
      const uint32_t span = section.virtualSize > section.rawSize ? section.virtualSize
                                                                   : section.rawSize;
      if (rva < section.virtualAddress || rva - section.virtualAddress >= span) continue;
      const size_t delta = rva - section.virtualAddress;
      // In the example, rva 0x1250 lies within the virtual size but past the raw data, so it has
      // no file bytes.
      if (delta >= section.rawSize) return false;  // in the section's uninitialised tail
      offset = size_t{section.rawOffset} + delta;
      if (offset >= view_.Size()) return false;
      available = section.rawSize - delta;
      // A raw size may claim more bytes than the file holds, so available is cut at the file's
      // end.
      if (available > view_.Size() - offset) available = view_.Size() - offset;
      return true;
    }
    if (rva < headersSize_ && rva < view_.Size()) {
      offset = rva;
      available = (headersSize_ < view_.Size() ? headersSize_ : view_.Size()) - rva;
      return true;
    }
    return false;
  }

  bool TranslateRange(uint32_t rva, size_t length, size_t& offset) const {
    size_t available = 0;
    // The whole range must lie in one section's file data; running into the next section fails
    // even if those bytes exist.
    return Translate(rva, offset, available) && length <= available;
  }

  // A NUL-terminated 8-bit name at `rva`.
  bool ReadAsciiName(uint32_t rva, std::string& name) const {
    size_t offset = 0, available = 0;
    if (!Translate(rva, offset, available)) return false;
    name.clear();
    // A name that reaches its section's end or kMaxNameLength bytes without a NUL fails.
    for (size_t i = 0; i < available && i < kMaxNameLength; ++i) {
      const uint8_t c = view_.Bytes()[offset + i];
      if (c == 0) return true;
      name.push_back(static_cast<char>(c));
    }
    return false;
  }

  // --- resources: three levels of directories (type, name, language), then data entries.
  bool ReadResources() {
    const DataDirectory& directory = directories_[kDirectoryResource];
    if (directory.rva == 0) return true;  // no resources at all
    // Offsets inside the resource tree are relative to the directory's start, so its file offset
    // and available bytes become the base and limit used by ResourceU16 and ResourceU32.
    if (!Translate(directory.rva, resourceBase_, resourceLimit_)) return false;
    image_.hasResources = true;
    ResourceEntry entry;
    // One entry is passed down and overwritten level by level, so each leaf copies the type and
    // name on its path.
    return ReadDirectory(0, 0, entry);
  }

  bool ReadDirectory(size_t directoryOffset, int level, ResourceEntry& entry) {
    uint16_t namedCount = 0, idCount = 0;
    // A directory's 16-byte header holds the named and numbered entry counts at offsets 12 and 14;
    // 8-byte entries follow it.
    if (!ResourceU16(directoryOffset + 12, namedCount) ||
        !ResourceU16(directoryOffset + 14, idCount))
      return false;
    const size_t count = size_t{namedCount} + idCount;
    if (directoryOffset + 16 + count * 8 > resourceLimit_) return false;
    for (size_t i = 0; i < count; ++i) {
      // Directories may share subdirectories, so count every entry walked, not only leaves.
      if (++entriesWalked_ > 4 * kMaxResources) return false;
      const size_t at = directoryOffset + 16 + 8 * i;
      uint32_t nameField = 0, dataField = 0;
      ResourceU32(at, nameField);
      ResourceU32(at + 4, dataField);
      ResourceName name;
      if (!ReadResourceName(nameField, name)) return false;
      // The high bit marks a subdirectory; the other 31 bits are an offset from the resource base.
      const bool isDirectory = (dataField & 0x80000000u) != 0;
      const size_t target = dataField & 0x7FFFFFFFu;
      // Levels 0 and 1 must point at directories. Level-2 entries are numeric languages pointing
      // at data entries, so recursion never goes deeper than three levels.
      if (level < 2) {
        if (!isDirectory) return false;
        (level == 0 ? entry.type : entry.name) = name;
        if (!ReadDirectory(target, level + 1, entry)) return false;
      } else {
        if (isDirectory || name.isString) return false;
        entry.language = name.id;
        if (!ReadDataEntry(target, entry)) return false;
      }
    }
    return true;
  }

  bool ReadResourceName(uint32_t field, ResourceName& name) const {
    // A clear high bit means a numeric id that must fit in 16 bits. A set one gives the offset of
    // a count of UTF-16 units followed by the units; 0x80000010 names the string at resource
    // offset 0x10.
    if ((field & 0x80000000u) == 0) {
      if (field > 0xFFFF) return false;
      name.isString = false;
      name.id = static_cast<WORD>(field);
      return true;
    }
    const size_t at = field & 0x7FFFFFFFu;
    uint16_t length = 0;
    if (!ResourceU16(at, length) || at + 2 + size_t{length} * 2 > resourceLimit_) return false;
    name.isString = true;
    name.text.clear();
    for (size_t i = 0; i < length; ++i) {
      uint16_t unit = 0;
      ResourceU16(at + 2 + 2 * i, unit);
      name.text.push_back(static_cast<char16_t>(unit));
    }
    return true;
  }

  // The data entry's first field is an image RVA, not a resource offset, so it goes through the
  // section table. Its size must fit in the translated section.
  bool ReadDataEntry(size_t at, const ResourceEntry& path) {
    uint32_t rva = 0, size = 0;
    if (!ResourceU32(at, rva) || !ResourceU32(at + 4, size)) return false;
    if (image_.resources.size() >= kMaxResources) return false;
    ResourceEntry entry = path;
    if (!TranslateRange(rva, size, entry.offset)) return false;
    entry.size = size;
    image_.resources.push_back(std::move(entry));
    return true;
  }

  bool ResourceU16(size_t at, uint16_t& value) const {
    return at + 2 <= resourceLimit_ && view_.U16(resourceBase_ + at, value);
  }
  bool ResourceU32(size_t at, uint32_t& value) const {
    return at + 4 <= resourceLimit_ && view_.U32(resourceBase_ + at, value);
  }

  // --- exports: the module name and the functions exported by name.
  bool ReadExports() {
    const DataDirectory& directory = directories_[kDirectoryExport];
    if (directory.rva == 0) return true;
    size_t at = 0;
    if (!TranslateRange(directory.rva, 40, at)) return false;
    // Export directory fields: name RVA at 12, ordinal base at 16, name count at 24, then the name
    // and ordinal tables at 32 and 36.
    uint32_t nameRva = 0, base = 0, nameCount = 0, namesRva = 0, ordinalsRva = 0;
    view_.U32(at + 12, nameRva);
    view_.U32(at + 16, base);
    view_.U32(at + 24, nameCount);
    view_.U32(at + 32, namesRva);
    view_.U32(at + 36, ordinalsRva);
    if (nameRva != 0 && !ReadAsciiName(nameRva, image_.exportName)) return false;
    // Functions exported only by ordinal are not listed.
    if (nameCount == 0) return true;
    size_t names = 0, ordinals = 0;
    if (nameCount > kMaxImports || !TranslateRange(namesRva, size_t{nameCount} * 4, names) ||
        !TranslateRange(ordinalsRva, size_t{nameCount} * 2, ordinals))
      return false;
    for (size_t i = 0; i < nameCount; ++i) {
      uint32_t functionNameRva = 0;
      uint16_t index = 0;
      view_.U32(names + 4 * i, functionNameRva);
      view_.U16(ordinals + 2 * i, index);
      ModuleExport exported;
      if (!ReadAsciiName(functionNameRva, exported.name)) return false;
      // The ordinal table holds indexes from the base: base 1 and index 4 give ordinal 5.
      exported.ordinal = static_cast<WORD>(base + index);
      image_.exports.push_back(std::move(exported));
    }
    return true;
  }

  // --- imports: one descriptor per DLL, ended by an empty one.
  bool ReadImports() {
    const DataDirectory& directory = directories_[kDirectoryImport];
    if (directory.rva == 0) return true;
    size_t functionCount = 0;
    for (size_t i = 0;; ++i) {
      if (i >= kMaxImports) return false;
      size_t at = 0;
      // Each 20-byte descriptor holds the lookup table RVA at 0, the DLL name RVA at 12 and the
      // address table RVA at 16.
      if (!TranslateRange(directory.rva + static_cast<uint32_t>(20 * i), 20, at)) return false;
      uint32_t lookupRva = 0, nameRva = 0, addressRva = 0;
      view_.U32(at, lookupRva);
      view_.U32(at + 12, nameRva);
      view_.U32(at + 16, addressRva);
      if (nameRva == 0 && addressRva == 0) return true;
      ModuleImport imported;
      if (!ReadAsciiName(nameRva, imported.dll)) return false;
      // The lookup table is read when present; otherwise the address table is read instead.
      const uint32_t thunks = lookupRva != 0 ? lookupRva : addressRva;
      for (size_t j = 0;; ++j) {
        // The count runs across all DLLs, so the cap limits total functions, not functions per
        // DLL.
        if (++functionCount > kMaxImports) return false;
        size_t thunk = 0;
        if (!TranslateRange(thunks + static_cast<uint32_t>(thunkSize_ * j), thunkSize_, thunk))
          return false;
        uint64_t value = 0;
        if (thunkSize_ == 4) {
          uint32_t value32 = 0;
          view_.U32(thunk, value32);
          value = value32;
        } else {
          view_.U64(thunk, value);
        }
        if (value == 0) break;
        // The thunk's top bit marks import by ordinal: 0x80000007 in a 32-bit image becomes "#7".
        const uint64_t byOrdinal = uint64_t{1} << (thunkSize_ * 8 - 1);
        std::string function;
        if (value & byOrdinal) {
          function = "#" + std::to_string(value & 0xFFFF);
        } else if (value > 0xFFFFFFFFu ||
                   !ReadAsciiName(static_cast<uint32_t>(value) + 2, function)) {
          return false;
        }
        imported.functions.push_back(std::move(function));
      }
      image_.imports.push_back(std::move(imported));
    }
  }

  ModuleImage& image_;
  ByteView view_;
  size_t thunkSize_ = 4;
  uint32_t headersSize_ = 0;
  // Members default to zero, so a directory the header does not list has rva 0 and is skipped.
  DataDirectory directories_[16];
  std::vector<Section> sections_;
  size_t resourceBase_ = 0;
  size_t resourceLimit_ = 0;
  // Counts entries visited across the whole tree for the 4 * kMaxResources cap.
  size_t entriesWalked_ = 0;
};

}  // namespace

bool LooksLikePe(std::span<const uint8_t> bytes) {
  // Only the two-byte MZ signature is checked; ParsePeImage checks the rest.
  return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

bool ParsePeImage(ModuleImage& image) {
  // The format is set before parsing, so it stays Pe even when Parse fails.
  image.format = ModuleFormat::Pe;
  return PeReader(image).Parse();
}

}  // namespace velmor::host
