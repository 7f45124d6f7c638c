// Reading the headers of a PE32 or PE32+ image for the loader. Every field that later steers a copy
// or a write into the mapped image is checked here, once: sections lie inside the file and
// inside the image, directories inside the image, sizes within reason.
#include "platform/host/modules/pe_layout.h"

namespace velmor::host {
namespace {

constexpr uint16_t kImageFileDll = 0x2000;
constexpr size_t kMaxSections = 96;
// Where the addresses a process may use end: for a 32-bit one, even a large-address-aware one
// on 64-bit Windows, the top 64 KiB below 4 GiB are never mapped; a 64-bit one has 128 TiB,
// less the top 64 KiB.
constexpr uint64_t kUserAddressEnd32 = 0xFFFF0000;
constexpr uint64_t kUserAddressEnd64 = 0x7FFFFFFF0000;

bool InsideImage(uint32_t rva, uint32_t size, uint32_t imageSize) {
  return rva <= imageSize && size <= imageSize - rva;
}

std::string Hex(uint64_t value) { return ByteReader::Hex(value); }

// The optional header's fields the loader maps by; the data directories it needs.
bool ReadOptionalHeader(const ByteReader& file, size_t at, size_t size, size_t fileSize, PeLayout& layout) {
  ByteReader optional;
  Record<pe::OptionalHeader> header;
  if (!file.Window(at, size, "optional header", optional)) return false;
  uint16_t magic = 0;
  if (!optional.ReadAt(0, magic)) return false;
  if (magic != pe::kOptionalMagicPe32 && magic != pe::kOptionalMagicPe32Plus)
    return optional.Fail("magic " + Hex(magic) + " is neither PE32 nor PE32+");
  layout.pe32Plus = magic == pe::kOptionalMagicPe32Plus;
  const size_t fixedSize = layout.pe32Plus ? pe::OptionalHeader64::kSize : pe::OptionalHeader::kSize;
  if (size < fixedSize)
    return optional.Fail("its size " + std::to_string(size) + " is too small for " +
                         (layout.pe32Plus ? "PE32+" : "PE32"));
  if (!optional.ReadRecord(0, header)) return false;
  uint32_t directoryCount = header[pe::OptionalHeader::directoryCount];
  layout.imageBase = header[pe::OptionalHeader::imageBase];
  if (layout.pe32Plus) {
    Record<pe::OptionalHeader64> wide;
    if (!optional.ReadRecord(0, wide)) return false;
    layout.imageBase = wide[pe::OptionalHeader64::imageBase];
    directoryCount = wide[pe::OptionalHeader64::directoryCount];
  }
  layout.entryPoint = header[pe::OptionalHeader::entryPoint];
  layout.sectionAlignment = header[pe::OptionalHeader::sectionAlignment];
  layout.imageSize = header[pe::OptionalHeader::imageSize];
  layout.headersSize = header[pe::OptionalHeader::headersSize];
  const uint32_t fileAlignment = header[pe::OptionalHeader::fileAlignment];

  if (layout.imageSize == 0 || layout.imageSize > kMaxImageSize)
    return header.Fail("absurd image size " + Hex(layout.imageSize));
  if (layout.headersSize == 0 || layout.headersSize > layout.imageSize || layout.headersSize > fileSize)
    return header.Fail("headers size " + Hex(layout.headersSize) + " lies outside the file or the image");
  // Sections are mapped page by page, so their addresses must fall on page boundaries.
  if (layout.sectionAlignment < 0x1000 || (layout.sectionAlignment & 0xFFF) != 0 ||
      (layout.imageBase & 0xFFFF) != 0 || fileAlignment == 0)
    return header.Fail("alignment or base unfit for mapping");
  if (layout.entryPoint != 0 && layout.entryPoint >= layout.imageSize)
    return header.Fail("entry point " + Hex(layout.entryPoint) + " lies outside the image");
  // Windows maps no image at address 0, nor one that would run past the addresses a process
  // of its kind may use; relocating such an image would move its code by an amount it was
  // never linked for.
  if (layout.imageBase == 0) return header.Fail("image base 0, where no image is mapped");
  const uint64_t addressEnd = layout.pe32Plus ? kUserAddressEnd64 : kUserAddressEnd32;
  if (layout.imageBase > addressEnd || addressEnd - layout.imageBase < layout.imageSize)
    return header.Fail("image of " + Hex(layout.imageSize) + " bytes at " + Hex(layout.imageBase) + " runs past the " +
                       (layout.pe32Plus ? "64" : "32") + "-bit address space (" + Hex(addressEnd) + ")");

  PeDirectory* wanted[] = {&layout.exports,     &layout.imports, nullptr, nullptr, nullptr,
                           &layout.relocations, nullptr,         nullptr, nullptr, &layout.tls};
  for (size_t i = 0; i < std::size(wanted); ++i) {
    if (wanted[i] == nullptr || i >= directoryCount) continue;
    Record<pe::DataDirectory> directory;
    const size_t directories = layout.pe32Plus ? pe::kDirectoriesPe32Plus : pe::kDirectoriesPe32;
    if (!optional.ReadRecord(directories + pe::DataDirectory::kSize * i, directory)) return false;
    wanted[i]->rva = directory[pe::DataDirectory::rva];
    wanted[i]->size = directory[pe::DataDirectory::size];
    if (wanted[i]->rva != 0 && !InsideImage(wanted[i]->rva, wanted[i]->size, layout.imageSize))
      return directory.Fail("number " + std::to_string(i) + " lies outside the image");
    // The headers are mapped read-only and hold no tables the loader reads or fills.
    if (wanted[i]->rva != 0 && wanted[i]->rva < layout.headersSize)
      return directory.Fail("number " + std::to_string(i) + " lies inside the headers");
  }
  return true;
}

bool ReadSections(const ByteReader& file, size_t at, size_t count, PeLayout& layout) {
  ByteReader table;
  if (!file.Window(at, count * pe::SectionHeader::kSize, "section table", table)) return false;
  uint32_t previousEnd = layout.headersSize;
  while (!table.AtEnd()) {
    Record<pe::SectionHeader> header;
    if (!table.ReadRecord(header)) return false;
    PeSection section;
    for (size_t c = 0; c < pe::SectionHeader::kNameLength && header.Bytes()[c] != 0; ++c)
      section.name.push_back(static_cast<char>(header.Bytes()[c]));
    section.virtualSize = header[pe::SectionHeader::virtualSize];
    section.virtualAddress = header[pe::SectionHeader::virtualAddress];
    section.rawSize = header[pe::SectionHeader::rawSize];
    section.rawOffset = header[pe::SectionHeader::rawOffset];
    section.characteristics = header[pe::SectionHeader::characteristics];
    if (section.virtualSize == 0) section.virtualSize = section.rawSize;
    if (section.rawOffset == 0) section.rawSize = 0;  // nothing in the file: zero filled
    // The file may round the raw size up past what the section spans; only the span is copied.
    if (section.rawSize > section.virtualSize) section.rawSize = section.virtualSize;
    const std::string which = "section \"" + section.name + "\" ";
    if ((section.virtualAddress & 0xFFF) != 0 || section.virtualAddress < previousEnd)
      return header.Fail(which + "is misaligned or overlapping another");
    if (!InsideImage(section.virtualAddress, section.virtualSize, layout.imageSize))
      return header.Fail(which + "lies outside the image");
    if (section.rawSize != 0 && !file.Contains(section.rawOffset, section.rawSize))
      return header.Fail(which + "lies outside the file");
    previousEnd = section.virtualAddress + section.virtualSize;
    layout.sections.push_back(std::move(section));
  }
  return true;
}

bool InSomeSection(const PeLayout& layout, uint32_t rva) {
  for (const PeSection& section : layout.sections)
    if (rva >= section.virtualAddress && rva - section.virtualAddress < section.virtualSize) return true;
  return false;
}

}  // namespace

DWORD ReadPeLayout(std::span<const uint8_t> bytes, PeLayout& layout, ReadError& error) {
  layout = PeLayout{};
  ByteReader file(bytes, error);
  Record<pe::DosHeader> dos;
  if (!file.ReadRecord(0, dos)) return ERROR_BAD_EXE_FORMAT;
  if (dos[pe::DosHeader::magic] != 0x5A4D) {
    dos.Fail("no MZ signature");
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint32_t peOffset = dos[pe::DosHeader::peHeaderOffset];
  Record<pe::PeHeader> header;
  if (!file.ReadRecord(peOffset, header)) return ERROR_BAD_EXE_FORMAT;
  if (header[pe::PeHeader::signature] != pe::kPeSignature) {
    header.Fail("no PE signature");
    return ERROR_BAD_EXE_FORMAT;
  }
  layout.peHeaderOffset = peOffset;
  layout.machine = header[pe::PeHeader::machine];
  layout.characteristics = header[pe::PeHeader::characteristics];
  if ((layout.characteristics & kImageFileDll) == 0) {
    header.Fail("not a DLL");
    return ERROR_BAD_EXE_FORMAT;
  }
  const size_t optional = size_t{peOffset} + pe::PeHeader::kSize;
  const uint16_t optionalSize = header[pe::PeHeader::optionalHeaderSize];
  if (!ReadOptionalHeader(file, optional, optionalSize, bytes.size(), layout)) return ERROR_BAD_EXE_FORMAT;
  const uint16_t sectionCount = header[pe::PeHeader::sectionCount];
  if (sectionCount == 0 || sectionCount > kMaxSections) {
    header.Fail("absurd section count " + std::to_string(sectionCount));
    return ERROR_BAD_EXE_FORMAT;
  }
  if (!ReadSections(file, optional + optionalSize, sectionCount, layout)) return ERROR_BAD_EXE_FORMAT;
  if (layout.entryPoint != 0 && !InSomeSection(layout, layout.entryPoint)) {
    error.Set(pe::OptionalHeader::kName, optional, Addressing::kFileOffset,
              "entry point " + Hex(layout.entryPoint) + " lies in no section");
    return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_SUCCESS;
}

DWORD ReadPeLayout(std::span<const uint8_t> bytes, PeLayout& layout, std::string& problem) {
  ReadError error;
  const DWORD result = ReadPeLayout(bytes, layout, error);
  problem = error.Message();
  return result;
}

}  // namespace velmor::host
