// Reading a PE image (the Windows DLL) as data: its headers and section table, the resource
// directory (type / name / language tree), and for inspection the export and import
// directories. Every relative virtual address is translated through the section table and
// read inside the bytes its section has in the file.
#include <algorithm>
#include <string>

#include "platform/host/modules/pe_layout.h"
#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

constexpr size_t kDirectoryExport = 0;
constexpr size_t kDirectoryImport = 1;
constexpr size_t kDirectoryResource = 2;
constexpr size_t kMaxImports = 1 << 16;
constexpr const char* kSectionBytes = "section's bytes in the file";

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

std::string Hex(uint64_t value) { return ByteReader::Hex(value); }

class PeReader {
 public:
  PeReader(ModuleImage& image, ReadError& error) : image_(image), file_(image.bytes, error) {}

  bool Parse() {
    Record<pe::DosHeader> dos;
    Record<pe::PeHeader> header;
    if (!file_.ReadRecord(0, dos) || !file_.ReadRecord(dos[pe::DosHeader::peHeaderOffset], header)) return false;
    if (header[pe::PeHeader::signature] != pe::kPeSignature) return header.Fail("no PE signature");
    image_.machine = header[pe::PeHeader::machine];
    const size_t optionalAt = size_t{dos[pe::DosHeader::peHeaderOffset]} + pe::PeHeader::kSize;
    const uint16_t optionalSize = header[pe::PeHeader::optionalHeaderSize];
    ByteReader optional;
    uint16_t magic = 0;
    if (!file_.Window(optionalAt, optionalSize, "optional header", optional) || !optional.ReadAt(0, magic))
      return false;
    size_t directoriesAt = 0;
    if (magic == pe::kOptionalMagicPe32) {
      directoriesAt = pe::kDirectoriesPe32;
      thunkSize_ = 4;
    } else if (magic == pe::kOptionalMagicPe32Plus) {
      directoriesAt = pe::kDirectoriesPe32Plus;
      thunkSize_ = 8;
    } else {
      return optional.Fail("magic " + Hex(magic) + " is neither PE32 nor PE32+");
    }
    uint32_t directoryCount = 0;
    if (!optional.ReadAt(directoriesAt - 4, directoryCount) ||
        !optional.ReadAt(pe::OptionalHeader::headersSize.kOffset, headersSize_))
      return false;
    for (size_t i = 0; i < 16 && i < directoryCount; ++i) {
      Record<pe::DataDirectory> directory;
      if (!optional.ReadRecord(directoriesAt + pe::DataDirectory::kSize * i, directory)) return false;
      directories_[i] = {directory[pe::DataDirectory::rva], directory[pe::DataDirectory::size]};
    }
    const size_t sectionCount = header[pe::PeHeader::sectionCount];
    ByteReader table;
    if (!file_.Window(optionalAt + optionalSize, sectionCount * pe::SectionHeader::kSize, "section table", table))
      return false;
    while (!table.AtEnd()) {
      Record<pe::SectionHeader> record;
      if (!table.ReadRecord(record)) return false;
      sections_.push_back({record[pe::SectionHeader::virtualAddress], record[pe::SectionHeader::virtualSize],
                           record[pe::SectionHeader::rawSize], record[pe::SectionHeader::rawOffset]});
    }
    return ReadResources() && ReadExports() && ReadImports();
  }

 private:
  // The bytes from `rva` to the end of its section's bytes in the file, as a window called
  // `name`; refused when no section holds the address in the file.
  bool AtRva(uint32_t rva, const char* name, ByteReader& out) const {
    for (const Section& section : sections_) {
      const uint32_t span = section.virtualSize > section.rawSize ? section.virtualSize : section.rawSize;
      if (rva < section.virtualAddress || rva - section.virtualAddress >= span) continue;
      const size_t delta = rva - section.virtualAddress;
      if (delta >= section.rawSize) return Refuse(name, rva, "lies in a section's uninitialised tail");
      const uint64_t offset = uint64_t{section.rawOffset} + delta;
      if (offset >= file_.Size()) return Refuse(name, rva, "lies in a section past the end of the file");
      const size_t available = std::min<uint64_t>(section.rawSize - delta, file_.Size() - offset);
      return Open(offset, available, name, out);
    }
    if (rva < headersSize_ && rva < file_.Size())
      return Open(rva, std::min<size_t>(headersSize_, file_.Size()) - rva, name, out);
    return Refuse(name, rva, "lies in no section of the file");
  }

  // Positions inside are shown as file offsets, where a look at the file finds them.
  bool Open(uint64_t offset, size_t length, const char* name, ByteReader& out) const {
    out = ByteReader(file_.Bytes().subspan(offset, length), file_.Error(), name, offset);
    out.SetEndName(kSectionBytes);
    return true;
  }

  bool Refuse(const char* name, uint32_t rva, const std::string& problem) const {
    file_.Error().Set(name, rva, Addressing::kRva, problem);
    return false;
  }

  // A NUL-terminated 8-bit name at `rva`.
  bool ReadAsciiName(uint32_t rva, const char* what, std::string& name) const {
    ByteReader at;
    return AtRva(rva, what, at) && at.ReadCString(name, what);
  }

  // --- resources: three levels of directories (type, name, language), then data entries.
  bool ReadResources() {
    const DataDirectory& directory = directories_[kDirectoryResource];
    if (directory.rva == 0) return true;  // no resources at all
    if (!AtRva(directory.rva, "resource section", resources_)) return false;
    resources_.SetEndName("resource section");
    image_.hasResources = true;
    ResourceEntry entry;
    return ReadDirectory(0, 0, entry);
  }

  bool ReadDirectory(size_t directoryOffset, int level, ResourceEntry& entry) {
    Record<pe::ResourceDirectory> directory;
    if (!resources_.ReadRecord(directoryOffset, directory)) return false;
    const size_t count =
        size_t{directory[pe::ResourceDirectory::namedCount]} + directory[pe::ResourceDirectory::idCount];
    ByteReader entries;
    if (!resources_.Window(directoryOffset + pe::ResourceDirectory::kSize,
                           count * pe::ResourceDirectoryEntry::kSize, "resource directory entries", entries))
      return false;
    while (!entries.AtEnd()) {
      Record<pe::ResourceDirectoryEntry> record;
      if (!entries.ReadRecord(record)) return false;
      // Directories may share subdirectories, so count every entry walked, not only leaves.
      if (++entriesWalked_ > 4 * kMaxResources) return record.Fail("more resource entries than any module has");
      ResourceName name;
      if (!ReadResourceName(record, name)) return false;
      const uint32_t data = record[pe::ResourceDirectoryEntry::data];
      const bool isDirectory = (data & 0x80000000u) != 0;
      const size_t target = data & 0x7FFFFFFFu;
      if (level < 2) {
        if (!isDirectory) return record.Fail("a resource where a subdirectory belongs");
        (level == 0 ? entry.type : entry.name) = name;
        if (!ReadDirectory(target, level + 1, entry)) return false;
      } else {
        if (isDirectory) return record.Fail("a subdirectory where a resource belongs");
        if (name.isString) return record.Fail("a language given by name");
        entry.language = name.id;
        if (!ReadDataEntry(target, entry)) return false;
      }
    }
    return true;
  }

  bool ReadResourceName(const Record<pe::ResourceDirectoryEntry>& record, ResourceName& name) const {
    const uint32_t field = record[pe::ResourceDirectoryEntry::name];
    if ((field & 0x80000000u) == 0) {
      if (field > 0xFFFF) return record.Fail("id " + Hex(field) + " is out of range");
      name.isString = false;
      name.id = static_cast<WORD>(field);
      return true;
    }
    ByteReader text;
    uint16_t length = 0;
    if (!resources_.Tail(field & 0x7FFFFFFFu, "resource name", text) || !text.Read(length) ||
        !text.ReadU16String(length, name.text))
      return false;
    name.isString = true;
    return true;
  }

  bool ReadDataEntry(size_t at, const ResourceEntry& path) {
    Record<pe::ResourceDataEntry> record;
    if (!resources_.ReadRecord(at, record)) return false;
    if (image_.resources.size() >= kMaxResources) return record.Fail("more resources than any module has");
    const uint32_t rva = record[pe::ResourceDataEntry::rva], size = record[pe::ResourceDataEntry::size];
    ByteReader data;
    if (!AtRva(rva, "resource data", data)) return false;
    if (size > data.Size())
      return record.Fail("its " + std::to_string(size) + " bytes at RVA " + Hex(rva) +
                         " run past the end of their section's bytes in the file");
    ResourceEntry entry = path;
    entry.offset = static_cast<size_t>(data.Address(0));
    entry.size = size;
    image_.resources.push_back(std::move(entry));
    return true;
  }

  // --- exports: the module name and the functions exported by name.
  bool ReadExports() {
    const DataDirectory& directory = directories_[kDirectoryExport];
    if (directory.rva == 0) return true;
    ByteReader at;
    Record<pe::ExportDirectory> exports;
    if (!AtRva(directory.rva, "export directory", at) || !at.ReadRecord(0, exports)) return false;
    const uint32_t nameRva = exports[pe::ExportDirectory::nameRva];
    const uint32_t nameCount = exports[pe::ExportDirectory::nameCount];
    if (nameRva != 0 && !ReadAsciiName(nameRva, "export module name", image_.exportName)) return false;
    if (nameCount == 0) return true;
    if (nameCount > kMaxImports) return exports.Fail("absurd name count " + std::to_string(nameCount));
    ByteReader names, ordinals;
    if (!AtRva(exports[pe::ExportDirectory::namesRva], "export name table", names) ||
        !AtRva(exports[pe::ExportDirectory::ordinalsRva], "export ordinal table", ordinals))
      return false;
    for (size_t i = 0; i < nameCount; ++i) {
      uint32_t functionNameRva = 0;
      uint16_t index = 0;
      if (!names.ReadAt(4 * i, functionNameRva) || !ordinals.ReadAt(2 * i, index)) return false;
      ModuleExport exported;
      if (!ReadAsciiName(functionNameRva, "exported function name", exported.name)) return false;
      exported.ordinal = static_cast<WORD>(exports[pe::ExportDirectory::ordinalBase] + index);
      image_.exports.push_back(std::move(exported));
    }
    return true;
  }

  // --- imports: one descriptor per DLL, ended by an empty one.
  bool ReadImports() {
    const DataDirectory& directory = directories_[kDirectoryImport];
    if (directory.rva == 0) return true;
    ByteReader descriptors;
    if (!AtRva(directory.rva, "import directory", descriptors)) return false;
    size_t functionCount = 0;
    for (size_t i = 0;; ++i) {
      Record<pe::ImportDescriptor> descriptor;
      if (!descriptors.ReadRecord(pe::ImportDescriptor::kSize * i, descriptor)) return false;
      if (i >= kMaxImports) return descriptor.Fail("more imported DLLs than any module has");
      const uint32_t lookupRva = descriptor[pe::ImportDescriptor::lookupRva];
      const uint32_t nameRva = descriptor[pe::ImportDescriptor::nameRva];
      const uint32_t addressRva = descriptor[pe::ImportDescriptor::addressRva];
      if (nameRva == 0 && addressRva == 0) return true;
      ModuleImport imported;
      if (!ReadAsciiName(nameRva, "imported DLL name", imported.dll)) return false;
      ByteReader thunks;
      if (!AtRva(lookupRva != 0 ? lookupRva : addressRva, "import lookup table", thunks)) return false;
      for (size_t j = 0;; ++j) {
        if (++functionCount > kMaxImports) return thunks.Fail("more imported functions than any module has");
        uint64_t value = 0;
        if (thunkSize_ == 4) {
          uint32_t value32 = 0;
          if (!thunks.ReadAt(4 * j, value32)) return false;
          value = value32;
        } else if (!thunks.ReadAt(8 * j, value)) {
          return false;
        }
        if (value == 0) break;
        const uint64_t byOrdinal = uint64_t{1} << (thunkSize_ * 8 - 1);
        std::string function;
        if (value & byOrdinal) {
          function = "#" + std::to_string(value & 0xFFFF);
        } else if (value > 0xFFFFFFFFu) {
          return thunks.Fail("entry " + std::to_string(j) + " names an address beyond 4 GiB");
        } else if (!ReadAsciiName(static_cast<uint32_t>(value) + 2, "imported function name", function)) {
          return false;
        }
        imported.functions.push_back(std::move(function));
      }
      image_.imports.push_back(std::move(imported));
    }
  }

  ModuleImage& image_;
  ByteReader file_;
  ByteReader resources_;
  size_t thunkSize_ = 4;
  uint32_t headersSize_ = 0;
  DataDirectory directories_[16];
  std::vector<Section> sections_;
  size_t entriesWalked_ = 0;
};

}  // namespace

bool LooksLikePe(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

bool ParsePeImage(ModuleImage& image, ReadError& error) {
  image.format = ModuleFormat::Pe;
  return PeReader(image, error).Parse();
}

}  // namespace velmor::host
