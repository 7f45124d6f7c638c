// A PE32 or PE32+ image mapped into memory the way Windows lays it out: one reservation of the
// image's size, the headers and each section at its RVA, the rest zero, moved to wherever it
// landed by its base relocations. Binding its imports and running it are the loader's
// business (pe_module.cpp); this part only lays out bytes, and so also works, for tests
// and checks, in a process that could not run the image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/modules/pe_layout.h"

namespace velmor::host {

// One imported function: where its address goes (the slot's RVA in the import address
// table) and what names it.
struct PeImport {
  std::string dll;
  std::string name;  // empty when imported by ordinal
  uint16_t ordinal = 0;
  uint32_t slotRva = 0;
};

// The thread-local storage an image declares: its template, where the loader writes the
// image's slot number, and the callbacks to run before the entry point.
struct PeTls {
  uint64_t templateStart = 0;  // addresses inside the mapped image
  uint64_t templateEnd = 0;
  uint32_t zeroFill = 0;
  uint64_t indexAddress = 0;
  std::vector<uint64_t> callbacks;
};

class MappedPe {
 public:
  MappedPe() = default;
  MappedPe(const MappedPe&) = delete;
  MappedPe& operator=(const MappedPe&) = delete;
  ~MappedPe();

  // Reserves the image at its preferred base, or when that is taken anywhere its addresses
  // can reach (below 4 GiB for PE32), copies headers and sections and applies the base
  // relocations. ERROR_SUCCESS, or ERROR_BAD_EXE_FORMAT with `problem` set (relocations of a
  // kind or at a place such a DLL cannot have), or ERROR_NOT_ENOUGH_MEMORY when no room could
  // be reserved.
  DWORD Map(std::span<const uint8_t> file, const PeLayout& layout, std::string& problem);

  uint8_t* Base() const { return base_; }
  uint32_t Size() const { return size_; }
  // How far the image moved from its preferred base (0 when it sits there), modulo 2^64.
  uint64_t Delta() const { return delta_; }

  // The import table, read from the mapped image; false (with `problem` naming the
  // structure and its RVA) when a descriptor, a name or a slot lies outside the image.
  bool ReadImports(std::vector<PeImport>& imports, std::string& problem) const;
  // Writes an address into an import slot, as wide as the image's addresses.
  void Bind(const PeImport& import, uintptr_t address);

  // The RVA of an export, by name or (name null) by ordinal; nullopt when there is none.
  std::optional<uint32_t> FindExport(const char* name, uint16_t ordinal) const;
  // Every export by name with its RVA.
  std::vector<std::pair<std::string, uint32_t>> NamedExports() const;

  // The TLS directory, checked against the image; false (with `problem`) when damaged.
  bool ReadTls(PeTls& tls, std::string& problem) const;

  // Gives each section the protection its characteristics ask for, the headers read-only.
  bool Protect();

  // Reads a 32-bit value at an RVA, or false outside the image.
  bool ReadU32(uint32_t rva, uint32_t& value) const;
  // Reads an address stored at an RVA (4 bytes in PE32, 8 in PE32+), or false outside the image.
  bool ReadAddress(uint32_t rva, uint64_t& value) const;
  // The size of an address in the image's tables: 4 for PE32, 8 for PE32+.
  uint32_t AddressSize() const { return layout_.pe32Plus ? 8 : 4; }

 private:
  // The mapped bytes, read with positions shown as RVAs.
  ByteReader Image(ReadError& error) const;
  bool ReadName(uint32_t rva, const char* what, std::string& name, ReadError& error) const;
  bool Relocate(std::string& problem);
  // Hands the reason on in `problem`; false.
  static bool Explain(const ReadError& error, std::string& problem);

  uint8_t* base_ = nullptr;
  uint32_t size_ = 0;
  uint64_t delta_ = 0;
  PeLayout layout_;
};

}  // namespace velmor::host
