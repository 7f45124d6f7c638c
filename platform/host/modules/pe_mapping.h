// A PE32 or PE32+ image mapped into memory the way Windows lays it out: one reservation of the
// image's size, the headers and each section at its RVA, the rest zero, moved to wherever it
// landed by its base relocations. Binding its imports and running it are the loader's
// business (pe_module.cpp); this part only lays out bytes, and so also works, for tests
// and checks, in a process that could not run the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/host/host_owners.h"
#include "platform/host/modules/module_result.h"
#include "platform/host/modules/pe_headers.h"
#include "platform/host/modules/pe_view.h"

namespace velmor::host {

// Whether Windows would map an image with these headers, read from a file of `fileSize`
// bytes: a DLL whose sizes, alignments and base a process can hold (not at address 0, not
// past the end of the addresses a process of its kind may use), whose sections lie inside
// the file and inside the image without overlapping, whose directories lie inside the
// image and outside its headers, and whose entry point lies in a section. False otherwise,
// `error` naming the header at fault and where it lies in the file.
[[nodiscard]] bool CheckMappable(const PeHeaders& headers, size_t fileSize, ReadError& error);

class MappedPe {
 public:
  MappedPe() = default;
  MappedPe(const MappedPe&) = delete;
  MappedPe& operator=(const MappedPe&) = delete;

  // Checks the headers (CheckMappable), reserves the image at its preferred base or, when
  // that is taken, anywhere its addresses can reach (below 4 GiB for PE32), copies headers
  // and sections from `file` and applies the base relocations. ERROR_SUCCESS;
  // ERROR_BAD_EXE_FORMAT when the image cannot be mapped as it is (or has relocations of a
  // kind or at a place such a DLL cannot have); ERROR_NOT_ENOUGH_MEMORY when no room could
  // be reserved.
  ModuleResult Map(std::span<const uint8_t> file, const PeHeaders& headers);

  uint8_t* Base() const { return mapping_.Get(); }
  uint32_t Size() const { return headers_.imageSize; }
  std::span<const uint8_t> Bytes() const {
    return mapping_ ? std::span<const uint8_t>(mapping_.Get(), headers_.imageSize) : std::span<const uint8_t>();
  }
  const PeHeaders& Headers() const { return headers_; }
  // How far the image moved from its preferred base (0 when it sits there), modulo 2^64.
  uint64_t Delta() const { return delta_; }
  // The image as the directory walkers read it.
  PeView View(ReadError& error) const { return PeView::OfImage(Bytes(), headers_, error); }

  // Writes an address into an import slot, as wide as the image's addresses; the slot's
  // section must still be writable.
  void Bind(uint32_t slotRva, uintptr_t address);

  // Gives each section the protection its characteristics ask for, the headers read-only.
  [[nodiscard]] bool Protect(std::string& error);

 private:
  bool Relocate(ReadError& error);

  UniqueMapping mapping_;
  uint64_t delta_ = 0;
  PeHeaders headers_;
};

}  // namespace velmor::host
