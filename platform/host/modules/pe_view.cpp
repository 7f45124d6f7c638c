// Resolving the addresses of a PE image in a file on disk and in an image mapped to run.
#include "platform/host/modules/pe_view.h"

#include <algorithm>

namespace velmor::host {
namespace {

constexpr size_t kMaxNameLength = 4096;

}  // namespace

PeView::PeView(std::span<const uint8_t> bytes, const PeHeaders& headers, ReadError& error, bool isImage)
    : bytes_(bytes, error, isImage ? "image" : "file", 0, isImage ? Addressing::kRva : Addressing::kFileOffset),
      headers_(&headers),
      isImage_(isImage) {}

PeView PeView::OfFile(std::span<const uint8_t> file, const PeHeaders& headers, ReadError& error) {
  return PeView(file, headers, error, false);
}

PeView PeView::OfImage(std::span<const uint8_t> image, const PeHeaders& headers, ReadError& error) {
  return PeView(image, headers, error, true);
}

bool PeView::At(uint32_t rva, const char* name, ByteReader& out) const {
  if (isImage_) return bytes_.Tail(rva, name, out);
  return AtInFile(rva, name, out);
}

// The section holding `rva` (reaching as far as the larger of its sizes), then the part of
// it that the file has bytes for; an address below the end of the headers is in the
// headers, which the file holds at the same offsets.
bool PeView::AtInFile(uint32_t rva, const char* name, ByteReader& out) const {
  const size_t fileSize = bytes_.Size();
  for (const PeSection& section : headers_->sections) {
    if (rva < section.virtualAddress || rva - section.virtualAddress >= section.FileSpan()) continue;
    const uint32_t delta = rva - section.virtualAddress;
    if (delta >= section.rawSize) return Refuse(name, rva, "lies in a section's uninitialised tail");
    const uint64_t offset = uint64_t{section.rawOffset} + delta;
    if (offset >= fileSize) return Refuse(name, rva, "lies in a section past the end of the file");
    return OpenFileBytes(offset, std::min<uint64_t>(section.rawSize - delta, fileSize - offset), name, out);
  }
  if (rva < headers_->headersSize && rva < fileSize)
    return OpenFileBytes(rva, std::min<size_t>(headers_->headersSize, fileSize) - rva, name, out);
  return Refuse(name, rva, "lies in no section of the file");
}

// Positions inside are shown as file offsets, where a look at the file finds them.
bool PeView::OpenFileBytes(uint64_t offset, size_t length, const char* name, ByteReader& out) const {
  out = ByteReader(bytes_.Bytes().subspan(static_cast<size_t>(offset), length), Error(), name, offset);
  out.SetEndName("section's bytes in the file");
  return true;
}

bool PeView::ReadName(uint32_t rva, const char* what, std::string& name) const {
  ByteReader text;
  return At(rva, what, text) && text.ReadCString(name, what, kMaxNameLength);
}

bool PeView::Refuse(const char* name, uint64_t rva, const std::string& problem) const {
  Error().Set(name, rva, Addressing::kRva, problem);
  return false;
}

}  // namespace velmor::host
