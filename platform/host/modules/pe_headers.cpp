// Reading the headers of a PE32 or PE32+ image: the DOS header that points to the PE header,
// the COFF file header, the optional header of either kind with its data directories, and
// the section table.
#include "platform/host/modules/pe_headers.h"

#include <algorithm>

namespace velmor::host {
namespace {

constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"

// The PE header, or as much of it as `Layout` covers, at `offset`: "PE\0\0" first.
template <typename Layout>
bool ReadSignedPeHeader(const ByteReader& file, uint64_t offset, Record<Layout>& header) {
  if (!file.ReadRecord(offset, header)) return false;
  if (header[Layout::signature] != pe::kPeSignature) return header.Fail("no PE signature");
  return true;
}

// The optional header's fields and the data directories it counts.
bool ReadOptionalHeader(const ByteReader& file, size_t size, PeHeaders& headers) {
  ByteReader optional;
  if (!file.Window(headers.optionalHeaderOffset, size, "optional header", optional)) return false;
  uint16_t magic = 0;
  if (!optional.ReadAt(0, magic)) return false;
  if (magic != pe::kOptionalMagicPe32 && magic != pe::kOptionalMagicPe32Plus)
    return optional.Fail("magic " + ByteReader::Hex(magic) + " is neither PE32 nor PE32+");
  headers.pe32Plus = magic == pe::kOptionalMagicPe32Plus;
  const size_t fixedSize = headers.pe32Plus ? pe::OptionalHeader64::kSize : pe::OptionalHeader::kSize;
  if (size < fixedSize)
    return optional.Fail("its size " + std::to_string(size) + " is too small for " +
                         (headers.pe32Plus ? "PE32+" : "PE32"));
  Record<pe::OptionalHeader> header;
  if (!optional.ReadRecord(0, header)) return false;
  uint32_t directoryCount = header[pe::OptionalHeader::directoryCount];
  headers.imageBase = header[pe::OptionalHeader::imageBase];
  if (headers.pe32Plus) {
    Record<pe::OptionalHeader64> wide;
    if (!optional.ReadRecord(0, wide)) return false;
    headers.imageBase = wide[pe::OptionalHeader64::imageBase];
    directoryCount = wide[pe::OptionalHeader64::directoryCount];
  }
  headers.entryPoint = header[pe::OptionalHeader::entryPoint];
  headers.sectionAlignment = header[pe::OptionalHeader::sectionAlignment];
  headers.fileAlignment = header[pe::OptionalHeader::fileAlignment];
  headers.imageSize = header[pe::OptionalHeader::imageSize];
  headers.headersSize = header[pe::OptionalHeader::headersSize];

  const size_t directories = headers.pe32Plus ? pe::kDirectoriesPe32Plus : pe::kDirectoriesPe32;
  for (size_t i = 0; i < std::min<size_t>(directoryCount, kPeDirectoryCount); ++i) {
    Record<pe::DataDirectory> directory;
    if (!optional.ReadRecord(directories + pe::DataDirectory::kSize * i, directory)) return false;
    headers.directories[i] = {directory[pe::DataDirectory::rva], directory[pe::DataDirectory::size]};
  }
  return true;
}

bool ReadSections(const ByteReader& file, PeHeaders& headers) {
  ByteReader table;
  if (!file.Window(headers.sectionTableOffset, size_t{headers.sectionCount} * pe::SectionHeader::kSize,
                   "section table", table))
    return false;
  headers.sections.reserve(headers.sectionCount);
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
    headers.sections.push_back(std::move(section));
  }
  return true;
}

}  // namespace

// A virtual size of 0 means the raw size; a section that starts at file offset 0 has no
// bytes in the file and is zero filled; the file may round its raw size up past what the
// section spans, and only the span is copied.
PeSection::Mapped PeSection::MappedSpan() const {
  Mapped mapped;
  mapped.span = virtualSize != 0 ? virtualSize : rawSize;
  mapped.fileBytes = rawOffset == 0 ? 0 : std::min(rawSize, mapped.span);
  return mapped;
}

bool ReadPeHeaderOffset(std::span<const uint8_t> dosHeader, uint32_t& offset, ReadError& error) {
  ByteReader file(dosHeader, error);
  Record<pe::DosHeader> dos;
  if (!file.ReadRecord(0, dos)) return false;
  if (dos[pe::DosHeader::magic] != kDosMagic) return dos.Fail("no MZ signature");
  offset = dos[pe::DosHeader::peHeaderOffset];
  return true;
}

bool ReadPeMachine(std::span<const uint8_t> peHeader, uint32_t offset, uint16_t& machine, ReadError& error) {
  const ByteReader file(peHeader, error, "file", offset);
  Record<pe::PeMachineHeader> header;
  if (!ReadSignedPeHeader(file, 0, header)) return false;
  machine = header[pe::PeMachineHeader::machine];
  return true;
}

bool ReadPeHeaders(std::span<const uint8_t> bytes, PeHeaders& headers, ReadError& error) {
  headers = PeHeaders{};
  ByteReader file(bytes, error);
  uint32_t peOffset = 0;
  if (!ReadPeHeaderOffset(bytes, peOffset, error)) return false;
  Record<pe::PeHeader> header;
  if (!ReadSignedPeHeader(file, peOffset, header)) return false;
  headers.peHeaderOffset = peOffset;
  headers.optionalHeaderOffset = size_t{peOffset} + pe::PeHeader::kSize;
  headers.machine = header[pe::PeHeader::machine];
  headers.characteristics = header[pe::PeHeader::characteristics];
  headers.timeStamp = header[pe::PeHeader::timeStamp];
  headers.sectionCount = header[pe::PeHeader::sectionCount];
  const uint16_t optionalSize = header[pe::PeHeader::optionalHeaderSize];
  headers.sectionTableOffset = headers.optionalHeaderOffset + optionalSize;
  return ReadOptionalHeader(file, optionalSize, headers) && ReadSections(file, headers);
}

}  // namespace velmor::host
