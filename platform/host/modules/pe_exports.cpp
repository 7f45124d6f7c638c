// The export directory: the module's name, the table of function RVAs by ordinal (less the
// ordinal base), and the table of names with, beside it, the index each name leads to.
#include "platform/host/modules/pe_directories.h"

namespace velmor::host {
namespace {

// Fills `functions` with `count` 32-bit RVAs from the export address table, taken at offsets 4*i
// and widened to 64 bits. A count of zero returns before the table's RVA is looked at. A count
// above kMaxPeTableEntries is refused before the vector is resized.
bool ReadFunctions(const PeView& view, const Record<pe::ExportDirectory>& directory, PeExports& exports) {
  const uint32_t count = directory[pe::ExportDirectory::functionCount];
  if (count == 0) return true;
  if (count > kMaxPeTableEntries) return directory.Fail("absurd function count " + std::to_string(count));
  ByteReader table;
  if (!view.At(directory[pe::ExportDirectory::functionsRva], "export address table", table)) return false;
  exports.functions.resize(count);
  for (uint32_t i = 0; i < count; ++i)
    if (!table.ReadAt(4 * uint64_t{i}, exports.functions[i])) return false;
  return true;
}

// The name table and the ordinal table run in parallel: entry i of each forms one name. The 16-bit
// value becomes the index into `functions` unchanged, with no ordinal base added.
bool ReadNames(const PeView& view, const Record<pe::ExportDirectory>& directory, PeExports& exports) {
  const uint32_t count = directory[pe::ExportDirectory::nameCount];
  if (count == 0) return true;
  if (count > kMaxPeTableEntries) return directory.Fail("absurd name count " + std::to_string(count));
  ByteReader names, ordinals;
  if (!view.At(directory[pe::ExportDirectory::namesRva], "export name table", names) ||
      !view.At(directory[pe::ExportDirectory::ordinalsRva], "export ordinal table", ordinals))
    return false;
  exports.names.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t nameRva = 0;
    uint16_t index = 0;
    if (!names.ReadAt(4 * uint64_t{i}, nameRva) || !ordinals.ReadAt(2 * uint64_t{i}, index) ||
        !view.ReadName(nameRva, "exported function name", exports.names[i].name))
      return false;
    exports.names[i].index = index;
  }
  return true;
}

}  // namespace

// Resets `exports` first, so an image whose export directory RVA is 0 answers with empty exports
// and true. A name RVA of 0 leaves moduleName empty. Names are read before functions, and a
// failure in either makes the whole read false.
bool ReadPeExports(const PeView& view, PeExports& exports) {
  exports = PeExports{};
  const PeDirectory& directory = view.Headers().Directory(kPeExportDirectory);
  if (directory.rva == 0) return true;
  ByteReader at;
  Record<pe::ExportDirectory> record;
  // ReadRecord at offset 0 requires all of the directory's 40 bytes to lie in the view before any
  // field is read.
  if (!view.At(directory.rva, "export directory", at) || !at.ReadRecord(0, record)) return false;
  const uint32_t nameRva = record[pe::ExportDirectory::nameRva];
  if (nameRva != 0 && !view.ReadName(nameRva, "export module name", exports.moduleName)) return false;
  exports.ordinalBase = record[pe::ExportDirectory::ordinalBase];
  return ReadNames(view, record, exports) && ReadFunctions(view, record, exports);
}

}  // namespace velmor::host
