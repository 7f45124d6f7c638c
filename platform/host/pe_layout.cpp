// Reading the headers of a PE32 image for the loader. Every field that later steers a copy
// or a write into the mapped image is checked here, once: sections lie inside the file and
// inside the image, directories inside the image, sizes within reason.
#include "platform/host/pe_layout.h"

#include "platform/host/resource_bytes.h"

namespace velmor::host {
namespace {

// Optional-header magic this reader accepts. Any other value, including the 64-bit form, is
// refused once the header is known to be whole.
constexpr uint16_t kOptionalMagicPe32 = 0x10B;
// File-header characteristics bit that must be set, since only DLL images pass.
constexpr uint16_t kImageFileDll = 0x2000;
// Upper bound on the section table. At 40 bytes an entry, the table read here spans at most 3840
// bytes.
constexpr size_t kMaxSections = 96;

DWORD Refuse(std::string& problem, const char* what) {
  problem = what;
  return ERROR_BAD_EXE_FORMAT;
}

// True when [rva, rva + size) lies within the image. Subtracting instead of adding keeps the test
// free of 32-bit wraparound. For example, rva 0x3000, size 0x2000 and imageSize 0x4000 give 0x2000
// <= 0x1000, which is false.
bool InsideImage(uint32_t rva, uint32_t size, uint32_t imageSize) {
  return rva <= imageSize && size <= imageSize - rva;
}

}  // namespace

DWORD ReadPeLayout(std::span<const uint8_t> bytes, PeLayout& layout, std::string& problem) {
  ByteView view(bytes);
  // Reset so a reused layout starts with no sections and no directories. On a refusal, the fields
  // read so far stay filled in.
  layout = PeLayout{};
  uint16_t mz = 0;
  uint32_t peOffset = 0, signature = 0;
  if (!view.U16(0, mz) || mz != 0x5A4D) return Refuse(problem, "no MZ header");
  if (!view.U32(0x3C, peOffset) || !view.U32(peOffset, signature) || signature != 0x00004550)
    return Refuse(problem, "no PE signature");

  // Widened to size_t so that a peOffset near 0xFFFFFFFF cannot wrap back into the file.
  const size_t coff = size_t{peOffset} + 4;
  uint16_t sectionCount = 0, optionalSize = 0;
  if (!view.U16(coff, layout.machine) || !view.U16(coff + 2, sectionCount) ||
      !view.U16(coff + 16, optionalSize) || !view.U16(coff + 18, layout.characteristics))
    return Refuse(problem, "file header truncated");
  if ((layout.characteristics & kImageFileDll) == 0) return Refuse(problem, "not a DLL");

  const size_t optional = coff + 20;
  uint16_t magic = 0;
  // The data directories begin at offset 96. Once this passes, every fixed field read below lies
  // inside the file, so their unchecked reads cannot fail.
  if (optionalSize < 96 || !view.Contains(optional, optionalSize) || !view.U16(optional, magic))
    return Refuse(problem, "optional header truncated");
  if (magic != kOptionalMagicPe32) return Refuse(problem, "not a PE32 image");
  uint32_t fileAlignment = 0, directoryCount = 0;
  view.U32(optional + 16, layout.entryPoint);
  view.U32(optional + 28, layout.imageBase);
  view.U32(optional + 32, layout.sectionAlignment);
  view.U32(optional + 36, fileAlignment);
  view.U32(optional + 56, layout.imageSize);
  view.U32(optional + 60, layout.headersSize);
  view.U32(optional + 92, directoryCount);

  if (layout.imageSize == 0 || layout.imageSize > kMaxImageSize)
    return Refuse(problem, "absurd image size");
  // Map copies headersSize bytes straight from the file, so they must fit both the file and the
  // image.
  if (layout.headersSize == 0 || layout.headersSize > layout.imageSize ||
      layout.headersSize > bytes.size())
    return Refuse(problem, "headers outside the file or the image");
  // Sections are mapped page by page, so their addresses must fall on page boundaries.
  if (layout.sectionAlignment < 0x1000 || (layout.sectionAlignment & 0xFFF) != 0 ||
      (layout.imageBase & 0xFFFF) != 0 || fileAlignment == 0)
    return Refuse(problem, "alignment or base unfit for mapping");
  // An entry point of 0 means the image has none and is allowed.
  if (layout.entryPoint != 0 && layout.entryPoint >= layout.imageSize)
    return Refuse(problem, "entry point outside the image");

  // Indexed by data directory number, matching PeDirectoryIndex (0, 1, 5, 9). Null slots are
  // directories this loader does not read.
  PeDirectory* wanted[] = {&layout.exports, &layout.imports, nullptr, nullptr, nullptr,
                           &layout.relocations, nullptr, nullptr, nullptr, &layout.tls};
  for (size_t i = 0; i < std::size(wanted); ++i) {
    // Directories past the header's own count stay zeroed, which later code treats as absent.
    if (wanted[i] == nullptr || i >= directoryCount) continue;
    // Entry i sits 96 + 8*i bytes into the optional header. The TLS entry (i = 9) at 168 needs
    // optionalSize of at least 176.
    const size_t at = 96 + 8 * i;
    if (at + 8 > optionalSize) return Refuse(problem, "data directories truncated");
    view.U32(optional + at, wanted[i]->rva);
    view.U32(optional + at + 4, wanted[i]->size);
    // An RVA of 0 marks an absent directory, so it is not range-checked.
    if (wanted[i]->rva != 0 && !InsideImage(wanted[i]->rva, wanted[i]->size, layout.imageSize))
      return Refuse(problem, "data directory outside the image");
  }

  if (sectionCount == 0 || sectionCount > kMaxSections) return Refuse(problem, "absurd section count");
  const size_t table = optional + optionalSize;
  if (!view.Contains(table, size_t{sectionCount} * 40)) return Refuse(problem, "section table truncated");
  // Starting at headersSize keeps the first section clear of the headers. Each later section must
  // start at or after the previous one's end, so sections come in ascending order and never
  // overlap.
  uint32_t previousEnd = layout.headersSize;
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t at = table + 40 * i;
    PeSection section;
    // Names take at most 8 bytes. One that fills all 8 has no terminator, so the count ends the
    // loop.
    for (size_t c = 0; c < 8 && bytes[at + c] != 0; ++c) section.name.push_back(static_cast<char>(bytes[at + c]));
    view.U32(at + 8, section.virtualSize);
    view.U32(at + 12, section.virtualAddress);
    view.U32(at + 16, section.rawSize);
    view.U32(at + 20, section.rawOffset);
    view.U32(at + 36, section.characteristics);
    // A span of 0 falls back to the raw size: rawSize 0x200 gives a 0x200-byte span.
    if (section.virtualSize == 0) section.virtualSize = section.rawSize;
    if (section.rawOffset == 0) section.rawSize = 0;  // nothing in the file: zero filled
    // The file may round the raw size up past what the section spans; only the span is copied.
    if (section.rawSize > section.virtualSize) section.rawSize = section.virtualSize;
    // Addresses must be 4 KiB aligned whatever sectionAlignment says. Map copies to virtualAddress
    // and Protect changes protection from there.
    if ((section.virtualAddress & 0xFFF) != 0 || section.virtualAddress < previousEnd ||
        !InsideImage(section.virtualAddress, section.virtualSize, layout.imageSize))
      return Refuse(problem, "section outside the image or overlapping another");
    // This bounds the copy Map makes from rawOffset; sections with nothing in the file skip it.
    if (section.rawSize != 0 && !view.Contains(section.rawOffset, section.rawSize))
      return Refuse(problem, "section outside the file");
    // This cannot overflow, because InsideImage already held virtualAddress + virtualSize to at
    // most imageSize.
    previousEnd = section.virtualAddress + section.virtualSize;
    layout.sections.push_back(std::move(section));
  }
  return ERROR_SUCCESS;
}

}  // namespace velmor::host
