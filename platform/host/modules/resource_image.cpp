// The compiled resource image (.res): the resource compiler's output, carried whole by the
// host module in its ".rsrc" section. A sequence of DWORD-aligned entries, each a header
// (data size, header size, type, name, flags, language) followed by the resource's bytes.
#include <string>

#include "platform/host/byte_reader.h"
#include "platform/host/modules/resource_reader.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host {
namespace {

// The fixed part of an entry's header, before its type and name.
struct ResEntryHeader {
  static constexpr const char* kName = "resource header";
  static constexpr size_t kSize = 8;
  static constexpr Field<uint32_t, 0> dataSize{};
  static constexpr Field<uint32_t, 4> headerSize{};
};

// What follows the type and name, DWORD-aligned: data version, memory flags, language,
// version, characteristics.
struct ResEntryTail {
  static constexpr const char* kName = "resource header tail";
  static constexpr size_t kSize = 16;
  static constexpr Field<uint16_t, 6> language{};
};

constexpr size_t kMinEntryHeader = 32;  // sizes, two integer ids, the fixed tail

// Reads a type or name at the cursor: 0xFFFF and an id, or a NUL-terminated UTF-16 string.
bool ReadResName(ByteReader& header, const char* what, ResourceName& name) {
  uint16_t unit = 0;
  if (!header.ReadAt(header.Offset(), unit)) return false;
  if (unit == 0xFFFF) {
    name.isString = false;
    return header.Skip(2) && header.Read(name.id);
  }
  name.isString = true;
  return header.ReadU16CString(name.text, what);
}

}  // namespace

bool ParseResImage(std::span<const uint8_t> bytes, size_t offset, size_t size, std::vector<ResourceEntry>& entries,
                   ReadError& error) {
  ByteReader file(bytes, error), image;
  if (!file.Window(offset, size, "resource image", image)) return false;
  while (!image.AtEnd()) {
    const size_t at = image.Offset();
    if (image.Remaining() < kMinEntryHeader) {
      // Alignment padding after the last entry is allowed; anything else is damage.
      for (uint8_t byte : image.Bytes().subspan(at))
        if (byte != 0) return image.Fail("resource header", at, "too short for a header, and not padding");
      break;
    }
    Record<ResEntryHeader> fixed;
    if (!image.ReadRecord(at, fixed)) return false;
    const uint32_t dataSize = fixed[ResEntryHeader::dataSize], headerSize = fixed[ResEntryHeader::headerSize];
    if (headerSize < kMinEntryHeader)
      return fixed.Fail("header size " + std::to_string(headerSize) + " is too small");
    ByteReader header, data;
    if (!image.Window(at, headerSize, "resource header", header)) return false;
    if (!image.Window(at + headerSize, dataSize, "resource data", data)) return false;

    ResourceEntry entry;
    Record<ResEntryTail> tail;
    if (!header.Seek(ResEntryHeader::kSize) || !ReadResName(header, "resource type", entry.type) ||
        !ReadResName(header, "resource name", entry.name))
      return false;
    header.AlignTo(4);
    if (!header.ReadRecord(tail)) return false;
    entry.language = tail[ResEntryTail::language];
    entry.offset = offset + at + headerSize;
    entry.size = dataSize;
    // The image opens with an empty entry (type 0, name 0) that only marks the format.
    const bool marker = !entry.type.isString && entry.type.id == 0 && dataSize == 0;
    if (!marker) entries.push_back(std::move(entry));
    if (!image.Seek(at + headerSize + dataSize)) return false;
    image.AlignTo(4);
  }
  return true;
}

std::string ResourceName::ToString() const { return isString ? Utf8FromUtf16(text) : std::to_string(id); }

std::string Utf8FromUtf16(const std::u16string& text) { return text::Utf16ToUtf8Lossy(text); }

}  // namespace velmor::host
