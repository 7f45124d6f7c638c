// The compiled resource image (.res): the resource compiler's output, carried whole by the
// host module in its ".rsrc" section. A sequence of DWORD-aligned entries, each a header
// (data size, header size, type, name, flags, language) followed by the resource's bytes.
#include <string>

#include "platform/host/resource_bytes.h"
#include "platform/host/resource_reader.h"
#include "platform/host/text_unicode.h"

namespace velmor::host {
namespace {

constexpr size_t kMinEntryHeader = 32;  // sizes, two integer ids, the fixed tail

size_t AlignUp4(size_t value) { return (value + 3) & ~size_t{3}; }

// Reads a type or name at `offset`: 0xFFFF and an id, or a NUL-terminated UTF-16 string,
// all of it before `limit`. `next` is the position after it.
bool ReadResName(const ByteView& view, size_t offset, size_t limit, ResourceName& name,
                 size_t& next) {
  uint16_t unit = 0;
  if (offset + 2 > limit || !view.U16(offset, unit)) return false;
  if (unit == 0xFFFF) {
    uint16_t id = 0;
    if (offset + 4 > limit || !view.U16(offset + 2, id)) return false;
    name.isString = false;
    name.id = id;
    next = offset + 4;
    return true;
  }
  name.isString = true;
  name.text.clear();
  for (size_t at = offset;; at += 2) {
    if (at + 2 > limit || !view.U16(at, unit)) return false;
    if (unit == 0) {
      next = at + 2;
      return true;
    }
    name.text.push_back(static_cast<char16_t>(unit));
  }
}

}  // namespace

bool ParseResImage(std::span<const uint8_t> bytes, size_t offset, size_t size,
                   std::vector<ResourceEntry>& entries) {
  ByteView view(bytes);
  if (!view.Contains(offset, size)) return false;
  const size_t end = offset + size;
  size_t at = offset;
  while (at < end) {
    if (end - at < kMinEntryHeader) {
      // Alignment padding after the last entry is allowed; anything else is damage.
      for (; at < end; ++at)
        if (bytes[at] != 0) return false;
      break;
    }
    uint32_t dataSize = 0, headerSize = 0;
    view.U32(at, dataSize);
    view.U32(at + 4, headerSize);
    if (headerSize < kMinEntryHeader || headerSize > end - at) return false;
    const size_t headerEnd = at + headerSize;
    if (dataSize > end - headerEnd) return false;

    ResourceEntry entry;
    size_t next = 0;
    if (!ReadResName(view, at + 8, headerEnd, entry.type, next)) return false;
    if (!ReadResName(view, next, headerEnd, entry.name, next)) return false;
    next = AlignUp4(next);
    // Data version, memory flags, language, version, characteristics.
    if (next + 16 > headerEnd) return false;
    view.U16(next + 6, entry.language);
    entry.offset = headerEnd;
    entry.size = dataSize;
    // The image opens with an empty entry (type 0, name 0) that only marks the format.
    const bool marker = !entry.type.isString && entry.type.id == 0 && dataSize == 0;
    if (!marker) entries.push_back(std::move(entry));
    at = AlignUp4(headerEnd + dataSize);
  }
  return true;
}

std::string ResourceName::ToString() const {
  return isString ? Utf8FromUtf16(text) : std::to_string(id);
}

std::string Utf8FromUtf16(const std::u16string& text) { return text::Utf16ToUtf8Lossy(text); }

}  // namespace velmor::host
