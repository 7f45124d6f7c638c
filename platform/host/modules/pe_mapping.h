// A PE32 image mapped into memory the way Windows lays it out: one reservation of the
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
  uint32_t templateStart = 0;  // addresses inside the mapped image
  uint32_t templateEnd = 0;
  uint32_t zeroFill = 0;
  uint32_t indexAddress = 0;
  std::vector<uint32_t> callbacks;
};

class MappedPe {
 public:
  MappedPe() = default;
  MappedPe(const MappedPe&) = delete;
  MappedPe& operator=(const MappedPe&) = delete;
  ~MappedPe();

  // Reserves the image at its preferred base, or anywhere (below 4 GiB) when that is taken,
  // copies headers and sections and applies the base relocations. ERROR_SUCCESS, or
  // ERROR_BAD_EXE_FORMAT with `problem` set (relocations of a kind or at a place a PE32 DLL
  // cannot have), or ERROR_NOT_ENOUGH_MEMORY when no room could be reserved.
  DWORD Map(std::span<const uint8_t> file, const PeLayout& layout, std::string& problem);

  uint8_t* Base() const { return base_; }
  uint32_t Size() const { return size_; }
  // How far the image moved from its preferred base (0 when it sits there).
  uint32_t Delta() const { return delta_; }

  // The import table, read from the mapped image; false (with `problem` naming the
  // structure and its RVA) when a descriptor, a name or a slot lies outside the image.
  bool ReadImports(std::vector<PeImport>& imports, std::string& problem) const;
  // Writes a 32-bit address into an import slot.
  void Bind(const PeImport& import, uint32_t address);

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

 private:
  // The mapped bytes, read with positions shown as RVAs.
  ByteReader Image(ReadError& error) const;
  bool ReadName(uint32_t rva, const char* what, std::string& name, ReadError& error) const;
  bool Relocate(std::string& problem);
  // Hands the reason on in `problem`; false.
  static bool Explain(const ReadError& error, std::string& problem);

  uint8_t* base_ = nullptr;
  uint32_t size_ = 0;
  uint32_t delta_ = 0;
  PeLayout layout_;
};

}  // namespace velmor::host
