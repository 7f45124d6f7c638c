// The headers of a PE32 or PE32+ image (a Windows DLL), read once for whoever needs them: the
// reader of a module file opened as data and the loader that maps a DLL to run. This reads the
// structure only (the records are there and hold together as records); what the loader
// further demands of an image it maps is checked where it maps it (pe_mapping.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/host/byte_reader.h"

namespace velmor::host {

// The fixed records of a PE image, as the image file format lays them out. The names are
// the ones refusals use ("section header at 0x1A0: ...").
namespace pe {

struct DosHeader {
  static constexpr const char* kName = "DOS header";
  static constexpr size_t kSize = 64;
  static constexpr Field<uint16_t, 0x00> magic{};  // "MZ"
  static constexpr Field<uint32_t, 0x3C> peHeaderOffset{};
};

// The "PE\0\0" signature and the COFF file header after it.
struct PeHeader {
  static constexpr const char* kName = "PE header";
  static constexpr size_t kSize = 24;
  static constexpr Field<uint32_t, 0> signature{};
  static constexpr Field<uint16_t, 4> machine{};
  static constexpr Field<uint16_t, 6> sectionCount{};
  static constexpr Field<uint32_t, 8> timeStamp{};
  static constexpr Field<uint16_t, 20> optionalHeaderSize{};
  static constexpr Field<uint16_t, 22> characteristics{};
};
constexpr uint32_t kPeSignature = 0x00004550;
// The start of the PE header, as far as it says which machine the image is for: all that a
// reader deciding whose image it is to run needs.
struct PeMachineHeader {
  static constexpr const char* kName = "PE header";
  static constexpr size_t kSize = 6;
  static constexpr Field<uint32_t, 0> signature{};
  static constexpr Field<uint16_t, 4> machine{};
};

// The optional header of PE32, up to its directory count; PE32+ shares its fields but the
// image base, which it widens to 64 bits at 24, and the directory count, which its wider
// stack and heap sizes move 16 bytes further on.
struct OptionalHeader {
  static constexpr const char* kName = "optional header";
  static constexpr size_t kSize = 96;
  static constexpr Field<uint16_t, 0> magic{};
  static constexpr Field<uint32_t, 16> entryPoint{};
  static constexpr Field<uint32_t, 28> imageBase{};
  static constexpr Field<uint32_t, 32> sectionAlignment{};
  static constexpr Field<uint32_t, 36> fileAlignment{};
  static constexpr Field<uint32_t, 56> imageSize{};
  static constexpr Field<uint32_t, 60> headersSize{};
  static constexpr Field<uint32_t, 92> directoryCount{};
};
struct OptionalHeader64 {
  static constexpr const char* kName = "optional header";
  static constexpr size_t kSize = 112;
  static constexpr Field<uint64_t, 24> imageBase{};
  static constexpr Field<uint32_t, 108> directoryCount{};
};
constexpr uint16_t kOptionalMagicPe32 = 0x10B;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
// Where the data directories begin in each kind of optional header.
constexpr size_t kDirectoriesPe32 = 96;
constexpr size_t kDirectoriesPe32Plus = 112;

struct DataDirectory {
  static constexpr const char* kName = "data directory";
  static constexpr size_t kSize = 8;
  static constexpr Field<uint32_t, 0> rva{};
  static constexpr Field<uint32_t, 4> size{};
};

struct SectionHeader {
  static constexpr const char* kName = "section header";
  static constexpr size_t kSize = 40;
  static constexpr size_t kNameLength = 8;  // the name fills bytes 0..7, NUL-padded
  static constexpr Field<uint32_t, 8> virtualSize{};
  static constexpr Field<uint32_t, 12> virtualAddress{};
  static constexpr Field<uint32_t, 16> rawSize{};
  static constexpr Field<uint32_t, 20> rawOffset{};
  static constexpr Field<uint32_t, 36> characteristics{};
};

struct ExportDirectory {
  static constexpr const char* kName = "export directory";
  static constexpr size_t kSize = 40;
  static constexpr Field<uint32_t, 12> nameRva{};
  static constexpr Field<uint32_t, 16> ordinalBase{};
  static constexpr Field<uint32_t, 20> functionCount{};
  static constexpr Field<uint32_t, 24> nameCount{};
  static constexpr Field<uint32_t, 28> functionsRva{};
  static constexpr Field<uint32_t, 32> namesRva{};
  static constexpr Field<uint32_t, 36> ordinalsRva{};
};

struct ImportDescriptor {
  static constexpr const char* kName = "import descriptor";
  static constexpr size_t kSize = 20;
  static constexpr Field<uint32_t, 0> lookupRva{};
  static constexpr Field<uint32_t, 12> nameRva{};
  static constexpr Field<uint32_t, 16> addressRva{};
};

struct ResourceDirectory {
  static constexpr const char* kName = "resource directory";
  static constexpr size_t kSize = 16;
  static constexpr Field<uint16_t, 12> namedCount{};
  static constexpr Field<uint16_t, 14> idCount{};
};

struct ResourceDirectoryEntry {
  static constexpr const char* kName = "resource directory entry";
  static constexpr size_t kSize = 8;
  static constexpr Field<uint32_t, 0> name{};  // top bit: offset of a counted UTF-16 name
  static constexpr Field<uint32_t, 4> data{};  // top bit: offset of a subdirectory
};

struct ResourceDataEntry {
  static constexpr const char* kName = "resource data entry";
  static constexpr size_t kSize = 16;
  static constexpr Field<uint32_t, 0> rva{};
  static constexpr Field<uint32_t, 4> size{};
};

// IMAGE_TLS_DIRECTORY32 and IMAGE_TLS_DIRECTORY64: addresses in the image, not RVAs.
struct TlsDirectory {
  static constexpr const char* kName = "TLS directory";
  static constexpr size_t kSize = 24;
  static constexpr Field<uint32_t, 0> templateStart{};
  static constexpr Field<uint32_t, 4> templateEnd{};
  static constexpr Field<uint32_t, 8> indexAddress{};
  static constexpr Field<uint32_t, 12> callbacks{};
  static constexpr Field<uint32_t, 16> zeroFill{};
};
struct TlsDirectory64 {
  static constexpr const char* kName = "TLS directory";
  static constexpr size_t kSize = 40;
  static constexpr Field<uint64_t, 0> templateStart{};
  static constexpr Field<uint64_t, 8> templateEnd{};
  static constexpr Field<uint64_t, 16> indexAddress{};
  static constexpr Field<uint64_t, 24> callbacks{};
  static constexpr Field<uint32_t, 32> zeroFill{};
};

// A block of base relocations: a page, the block's size, then 16-bit entries.
struct RelocationBlock {
  static constexpr const char* kName = "relocation block";
  static constexpr size_t kSize = 8;
  static constexpr Field<uint32_t, 0> pageRva{};
  static constexpr Field<uint32_t, 4> blockSize{};
};

}  // namespace pe

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;

// Section characteristics that decide a mapped section's protection.
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

// A section as its header gives it. The loader and the reader of files read its sizes each
// their own way (a virtual size of 0, raw bytes past the span): see MappedSpan and FileSpan.
struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;

  // What the loader maps: `span` bytes at the section's address, the first `fileBytes` of
  // them copied from the file (nothing when the section has no bytes there), the rest zero.
  struct Mapped {
    uint32_t span = 0;
    uint32_t fileBytes = 0;
  };
  Mapped MappedSpan() const;
  // How far past its address the section reaches when a file is read as data: the larger of
  // its virtual and raw sizes.
  uint32_t FileSpan() const { return virtualSize > rawSize ? virtualSize : rawSize; }
};

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// The data directories this platform reads, by their number in the optional header.
enum PeDirectoryIndex : size_t {
  kPeExportDirectory = 0,
  kPeImportDirectory = 1,
  kPeResourceDirectory = 2,
  kPeRelocationDirectory = 5,
  kPeTlsDirectory = 9,
};
constexpr size_t kPeDirectoryCount = 16;

struct PeHeaders {
  // File offsets of the PE header, the optional header and the section table, for messages
  // about them.
  uint32_t peHeaderOffset = 0;
  size_t optionalHeaderOffset = 0;
  size_t sectionTableOffset = 0;
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint32_t timeStamp = 0;  // seconds since 1970, 0 when not set
  uint16_t sectionCount = 0;
  bool pe32Plus = false;  // 64-bit addresses in the headers and tables (PE32+)
  uint64_t imageBase = 0;
  uint32_t imageSize = 0;
  uint32_t headersSize = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t entryPoint = 0;  // RVA, 0 when the image has none
  // Those the header does not count are empty.
  PeDirectory directories[kPeDirectoryCount] = {};
  std::vector<PeSection> sections;

  const PeDirectory& Directory(PeDirectoryIndex index) const { return directories[index]; }
  // The size of an address in the image's tables: 4 for PE32, 8 for PE32+.
  uint32_t AddressSize() const { return pe32Plus ? 8 : 4; }
};

// Reads the DOS header, the PE header, the optional header of either kind with its data
// directories, and the section table. False when one of them is missing, cut short or of a
// kind no PE image has; `error` then names the structure, its offset and the fault. Any
// machine is accepted, and nothing is checked that the records can hold: that is for the
// reader of what they describe.
[[nodiscard]] bool ReadPeHeaders(std::span<const uint8_t> file, PeHeaders& headers, ReadError& error);

// The machine an image is for, read in two steps from a file not read whole, as far as the
// two steps need and no further. First where the PE header lies, from `dosHeader`: the
// file's first pe::DosHeader::kSize bytes.
[[nodiscard]] bool ReadPeHeaderOffset(std::span<const uint8_t> dosHeader, uint32_t& offset, ReadError& error);
// Then the machine, from `peHeader`: the file's pe::PeMachineHeader::kSize bytes at `offset`.
// Both are false, `error` naming the structure, when it is cut short or its signature is not
// there.
[[nodiscard]] bool ReadPeMachine(std::span<const uint8_t> peHeader, uint32_t offset, uint16_t& machine,
                                 ReadError& error);

// The largest image this loader maps; a header claiming more is damaged.
constexpr uint32_t kMaxImageSize = 256u << 20;

}  // namespace velmor::host
