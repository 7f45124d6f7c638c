// A PE image's bytes with its addresses resolved: a relative virtual address (RVA) turned
// into a window on the bytes that hold it. The walkers of the image's directories (imports,
// exports, resources, TLS) read through a view, so that one walker serves a file read as
// data and an image mapped to run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/host/byte_reader.h"
#include "platform/host/modules/pe_headers.h"

namespace velmor::host {

class PeView {
 public:
  // A file as it lies on disk: an RVA is found through the section table among the bytes
  // its section has in the file, and messages give positions as file offsets.
  static PeView OfFile(std::span<const uint8_t> file, const PeHeaders& headers, ReadError& error);
  // An image laid out in memory by the loader: an RVA is an offset into it, and messages
  // give positions as RVAs.
  static PeView OfImage(std::span<const uint8_t> image, const PeHeaders& headers, ReadError& error);

  // The bytes from `rva` to the end of what holds it (its section's bytes in the file, or
  // the image), as a window called `name`; false, the error saying why, when nothing does.
  [[nodiscard]] bool At(uint32_t rva, const char* name, ByteReader& out) const;
  // A NUL-terminated 8-bit name at `rva`, called `what` in messages.
  [[nodiscard]] bool ReadName(uint32_t rva, const char* what, std::string& name) const;
  // Refuses the structure `name` at `rva`; always false.
  bool Refuse(const char* name, uint64_t rva, const std::string& problem) const;

  // How a message names the end of the bytes a window runs to.
  const char* EndName() const { return isImage_ ? "the image" : "their section's bytes in the file"; }
  const PeHeaders& Headers() const { return *headers_; }
  std::span<const uint8_t> Bytes() const { return bytes_.Bytes(); }
  ReadError& Error() const { return bytes_.Error(); }

 private:
  PeView(std::span<const uint8_t> bytes, const PeHeaders& headers, ReadError& error, bool isImage);
  bool AtInFile(uint32_t rva, const char* name, ByteReader& out) const;
  bool OpenFileBytes(uint64_t offset, size_t length, const char* name, ByteReader& out) const;

  ByteReader bytes_;
  const PeHeaders* headers_;
  bool isImage_;
};

}  // namespace velmor::host
