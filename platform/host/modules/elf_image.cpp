// Reading a host module (an ELF shared object) as data: its section headers, and in the
// section ".rsrc" the compiled resource image that the module carries; and, before a
// module is loaded as code, a check that the file holds every segment it describes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/byte_reader.h"
#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

constexpr uint16_t kTypeExecutable = 2;
constexpr uint16_t kTypeShared = 3;
constexpr uint32_t kSectionNoBits = 8;
constexpr char kResourceSection[] = ".rsrc";

// The identification bytes that open every ELF file: the class (1 = 32-bit, 2 = 64-bit)
// and the data encoding (1 = little-endian, the only one read here).
struct ElfIdent {
  static constexpr const char* kName = "ELF header";
  static constexpr size_t kSize = 16;
  static constexpr Field<uint8_t, 4> elfClass{};
  static constexpr Field<uint8_t, 5> encoding{};
};

// The ELF header of each class, with the fields these readers need.
struct ElfHeader32 {
  static constexpr const char* kName = "ELF header";
  static constexpr size_t kSize = 52;
  static constexpr Field<uint16_t, 0x10> type{};
  static constexpr Field<uint32_t, 0x1C> programHeaders{};
  static constexpr Field<uint32_t, 0x20> sectionHeaders{};
  static constexpr Field<uint16_t, 0x2A> programHeaderSize{};
  static constexpr Field<uint16_t, 0x2C> programHeaderCount{};
  static constexpr Field<uint16_t, 0x2E> sectionHeaderSize{};
  static constexpr Field<uint16_t, 0x30> sectionHeaderCount{};
  static constexpr Field<uint16_t, 0x32> sectionNamesIndex{};
};
struct ElfHeader64 {
  static constexpr const char* kName = "ELF header";
  static constexpr size_t kSize = 64;
  static constexpr Field<uint16_t, 0x10> type{};
  static constexpr Field<uint64_t, 0x20> programHeaders{};
  static constexpr Field<uint64_t, 0x28> sectionHeaders{};
  static constexpr Field<uint16_t, 0x36> programHeaderSize{};
  static constexpr Field<uint16_t, 0x38> programHeaderCount{};
  static constexpr Field<uint16_t, 0x3A> sectionHeaderSize{};
  static constexpr Field<uint16_t, 0x3C> sectionHeaderCount{};
  static constexpr Field<uint16_t, 0x3E> sectionNamesIndex{};
};

struct SectionHeader32 {
  static constexpr const char* kName = "section header";
  static constexpr size_t kSize = 40;
  static constexpr Field<uint32_t, 0> name{};
  static constexpr Field<uint32_t, 4> type{};
  static constexpr Field<uint32_t, 16> offset{};
  static constexpr Field<uint32_t, 20> size{};
};
struct SectionHeader64 {
  static constexpr const char* kName = "section header";
  static constexpr size_t kSize = 64;
  static constexpr Field<uint32_t, 0> name{};
  static constexpr Field<uint32_t, 4> type{};
  static constexpr Field<uint64_t, 24> offset{};
  static constexpr Field<uint64_t, 32> size{};
};

struct ProgramHeader32 {
  static constexpr const char* kName = "program header";
  static constexpr size_t kSize = 32;
  static constexpr Field<uint32_t, 4> offset{};
  static constexpr Field<uint32_t, 16> size{};
};
struct ProgramHeader64 {
  static constexpr const char* kName = "program header";
  static constexpr size_t kSize = 56;
  static constexpr Field<uint64_t, 8> offset{};
  static constexpr Field<uint64_t, 32> size{};
};

// What the readers take from the ELF header, whichever its class.
struct ElfSummary {
  bool wide = false;
  uint16_t type = 0;
  uint64_t programHeaders = 0, sectionHeaders = 0;
  uint16_t programHeaderSize = 0, programHeaderCount = 0;
  uint16_t sectionHeaderSize = 0, sectionHeaderCount = 0, sectionNamesIndex = 0;
};

template <typename Header>
bool ReadHeader(const ByteReader& file, ElfSummary& summary) {
  Record<Header> header;
  if (!file.ReadRecord(0, header)) return false;
  summary.type = header[Header::type];
  summary.programHeaders = header[Header::programHeaders];
  summary.sectionHeaders = header[Header::sectionHeaders];
  summary.programHeaderSize = header[Header::programHeaderSize];
  summary.programHeaderCount = header[Header::programHeaderCount];
  summary.sectionHeaderSize = header[Header::sectionHeaderSize];
  summary.sectionHeaderCount = header[Header::sectionHeaderCount];
  summary.sectionNamesIndex = header[Header::sectionNamesIndex];
  return true;
}

bool ReadSummary(const ByteReader& file, ElfSummary& summary) {
  Record<ElfIdent> ident;
  if (!file.ReadRecord(0, ident)) return false;
  const uint8_t elfClass = ident[ElfIdent::elfClass];
  if (elfClass != 1 && elfClass != 2)
    return ident.Fail("class " + std::to_string(elfClass) + " is neither 32- nor 64-bit");
  if (ident[ElfIdent::encoding] != 1) return ident.Fail("not little-endian");
  summary.wide = elfClass == 2;
  return summary.wide ? ReadHeader<ElfHeader64>(file, summary) : ReadHeader<ElfHeader32>(file, summary);
}

struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

template <typename Header>
Section ToSection(const Record<Header>& header) {
  return {header[Header::name], header[Header::type], header[Header::offset], header[Header::size]};
}

// The file range of the segment whose program header is at `offset` of the table.
bool ReadSegment(const ByteReader& table, bool wide, size_t offset, uint64_t& start, uint64_t& size) {
  if (wide) {
    Record<ProgramHeader64> entry;
    if (!table.ReadRecord(offset, entry)) return false;
    start = entry[ProgramHeader64::offset];
    size = entry[ProgramHeader64::size];
  } else {
    Record<ProgramHeader32> entry;
    if (!table.ReadRecord(offset, entry)) return false;
    start = entry[ProgramHeader32::offset];
    size = entry[ProgramHeader32::size];
  }
  return true;
}

// The section header at `offset` of the table, of either class.
bool ReadSection(const ByteReader& table, bool wide, size_t offset, Section& section) {
  if (wide) {
    Record<SectionHeader64> header;
    if (!table.ReadRecord(offset, header)) return false;
    section = ToSection(header);
  } else {
    Record<SectionHeader32> header;
    if (!table.ReadRecord(offset, header)) return false;
    section = ToSection(header);
  }
  return true;
}

}  // namespace

bool LooksLikeElf(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

bool ParseElfImage(ModuleImage& image, ReadError& error) {
  image.format = ModuleFormat::Elf;
  ByteReader file(image.bytes, error);
  ElfSummary elf;
  if (!ReadSummary(file, elf)) return false;
  if (elf.type != kTypeExecutable && elf.type != kTypeShared)
    return file.Fail("ELF header", 0,
                     "type " + std::to_string(elf.type) + " is neither an executable nor a shared object");
  const uint16_t count = elf.sectionHeaderCount;
  if (count == 0) return true;  // no section headers: nothing to find
  const size_t minimum = elf.wide ? SectionHeader64::kSize : SectionHeader32::kSize;
  if (elf.sectionHeaderSize < minimum)
    return file.Fail("ELF header", 0,
                     "section header size " + std::to_string(elf.sectionHeaderSize) + " is too small");
  if (elf.sectionNamesIndex >= count)
    return file.Fail("ELF header", 0,
                     "section-name table index " + std::to_string(elf.sectionNamesIndex) + " is out of range");
  ByteReader table, names;
  if (!file.Window(elf.sectionHeaders, uint64_t{count} * elf.sectionHeaderSize, "section header table", table))
    return false;
  Section namesSection;
  if (!ReadSection(table, elf.wide, size_t{elf.sectionNamesIndex} * elf.sectionHeaderSize, namesSection) ||
      !file.Window(namesSection.offset, namesSection.size, "section-name table", names))
    return false;

  for (size_t i = 0; i < count; ++i) {
    Section section;
    if (!ReadSection(table, elf.wide, i * elf.sectionHeaderSize, section)) return false;
    if (section.name >= names.Size()) continue;
    const size_t room = names.Size() - section.name;
    if (room < sizeof kResourceSection ||
        std::memcmp(names.Bytes().data() + section.name, kResourceSection, sizeof kResourceSection) != 0)
      continue;
    const uint64_t headerAt = table.Address(i * elf.sectionHeaderSize);
    if (section.type == kSectionNoBits)
      return file.Fail("section header", headerAt, "section .rsrc has no bytes in the file");
    ByteReader resources;
    if (!file.Window(section.offset, section.size, "section .rsrc", resources)) return false;
    image.hasResources = true;
    if (!ParseResImage(image.bytes, static_cast<size_t>(section.offset), static_cast<size_t>(section.size),
                       image.resources, error))
      return false;
    if (image.resources.size() > kMaxResources) return resources.Fail("more resources than any module has");
    return true;
  }
  return true;
}

// The loader maps each segment as its program header describes it, and a page of a
// mapping that lies past the end of the file raises SIGBUS when touched: a truncated
// module would crash the process inside the loader instead of failing to load. So the
// ELF header, the program-header table and the bytes of every segment must lie within
// the file. A file that is not ELF, or cannot be read, is left to the loader.
bool CheckElfModuleFile(int fd, std::string& error) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return true;
  const auto fileSize = static_cast<uint64_t>(status.st_size);
  auto readAt = [fd](uint64_t offset, std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  ReadError readError;
  auto refuse = [&] {
    error = readError.Message();
    return false;
  };

  std::vector<uint8_t> header(std::min<uint64_t>(fileSize, 64));
  if (!readAt(0, header)) {
    readError.Set("file", 0, Addressing::kFileOffset, "cannot be read");
    return refuse();
  }
  if (!LooksLikeElf(header)) return true;
  ByteReader start(header, readError);
  ElfSummary elf;
  if (!ReadSummary(start, elf)) return refuse();
  const uint16_t count = elf.programHeaderCount;
  const size_t entrySize = elf.wide ? ProgramHeader64::kSize : ProgramHeader32::kSize;
  // 0xFFFF would move the count into the first section header; no module of ours does.
  if (count == 0 || count == 0xFFFF || elf.programHeaderSize < entrySize) {
    start.Fail("ELF header", 0, "program header count or size is unusable");
    return refuse();
  }
  const uint64_t tableSize = uint64_t{count} * elf.programHeaderSize;
  if (elf.programHeaders > fileSize || tableSize > fileSize - elf.programHeaders) {
    readError.Set("program header table", elf.programHeaders, Addressing::kFileOffset,
                  "runs past the end of the file");
    return refuse();
  }
  std::vector<uint8_t> headers(tableSize);
  if (!readAt(elf.programHeaders, headers)) {
    readError.Set("program header table", elf.programHeaders, Addressing::kFileOffset, "cannot be read");
    return refuse();
  }
  ByteReader table(headers, readError, "program header table", elf.programHeaders);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * elf.programHeaderSize;
    uint64_t offset = 0, size = 0;
    if (!ReadSegment(table, elf.wide, at, offset, size)) return refuse();
    if (size != 0 && (offset > fileSize || size > fileSize - offset)) {
      table.Fail("program header", at,
                 "its segment at " + ByteReader::Hex(offset) + " runs past the end of the file");
      return refuse();
    }
  }
  return true;
}

}  // namespace velmor::host
