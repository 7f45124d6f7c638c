// Automation strings. A BSTR points at the first character of a block that starts with a
// 4-byte byte length and ends with a zero character after the text, so that the length is
// known without scanning and the string can also be read as zero-terminated text.
#include <cstdlib>
#include <cstring>

#include "platform/host/kernel/allocator.h"
#include "platform/platform.h"

namespace {

BSTR AllocateBytes(const void* bytes, UINT byteLength) {
  // The caller owns the string, so it counts against the same allocation budget as task
  // memory: a test can make it the one allocation that fails.
  if (velmor::host::ShouldFailAllocation()) return nullptr;
  size_t total = sizeof(DWORD) + size_t(byteLength) + sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  velmor::host::NoteBlockAllocated();
  DWORD prefix = byteLength;
  std::memcpy(block, &prefix, sizeof prefix);
  unsigned char* text = block + sizeof(DWORD);
  if (bytes)
    std::memcpy(text, bytes, byteLength);
  else
    std::memset(text, 0, byteLength);
  std::memset(text + byteLength, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(text);
}

DWORD* Prefix(BSTR text) {
  return reinterpret_cast<DWORD*>(reinterpret_cast<unsigned char*>(text) - sizeof(DWORD));
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT length = 0;
  while (text[length]) ++length;
  return AllocateBytes(text, length * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  return AllocateBytes(text, length * sizeof(OLECHAR));
}

void WINAPI SysFreeString(BSTR text) {
  if (!text) return;
  velmor::host::NoteBlockFreed();
  std::free(Prefix(text));
}

UINT WINAPI SysStringLen(BSTR text) { return text ? *Prefix(text) / sizeof(OLECHAR) : 0; }

UINT WINAPI SysStringByteLen(BSTR text) { return text ? *Prefix(text) : 0; }

}  // extern "C"
