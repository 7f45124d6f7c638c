// The walkers of a PE image's data directories, each written once and reading through a
// PeView, so that the same walk serves a module file read as data and a DLL mapped to run.
// A walker fails with the view's error naming the structure at fault and where it lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/modules/pe_view.h"
#include "platform/host/modules/resource_reader.h"

namespace velmor::host {

// --- imports: one descriptor per DLL, each naming the functions it imports and the slots
// the loader fills with their addresses.
struct PeImportedFunction {
  std::string name;  // empty when imported by ordinal
  uint16_t ordinal = 0;
  uint32_t slotRva = 0;  // where its address goes, in the import address table
};
struct PeImportedDll {
  std::string name;
  std::vector<PeImportedFunction> functions;
};
[[nodiscard]] bool ReadPeImports(const PeView& view, std::vector<PeImportedDll>& imports);

// --- exports: the module's name, its functions by ordinal and the names that lead to them.
struct PeExportName {
  std::string name;
  uint32_t index = 0;  // into `functions`
};
struct PeExports {
  std::string moduleName;
  uint32_t ordinalBase = 0;
  std::vector<uint32_t> functions;  // RVAs by ordinal less the base; 0 where there is none
  std::vector<PeExportName> names;  // in the table's order
};
[[nodiscard]] bool ReadPeExports(const PeView& view, PeExports& exports);

// --- resources: the type / name / language tree, its leaves as entries whose offsets count
// from the start of the view's bytes.
[[nodiscard]] bool ReadPeResources(const PeView& view, std::vector<ResourceEntry>& entries);

// --- thread-local storage: the template, where the loader writes the image's slot number,
// and the callbacks to run before the entry point. The directory holds addresses, not RVAs,
// so it is read from an image mapped at `imageAddress`, its addresses relocated already.
struct PeTls {
  uint64_t templateStart = 0;  // addresses inside the mapped image
  uint64_t templateEnd = 0;
  uint32_t zeroFill = 0;
  uint64_t indexAddress = 0;
  std::vector<uint64_t> callbacks;
};
[[nodiscard]] bool ReadPeTls(const PeView& image, uint64_t imageAddress, PeTls& tls);

// More entries of a table than any real module has: a count beyond this is damage.
constexpr size_t kMaxPeTableEntries = 1 << 16;

}  // namespace velmor::host
