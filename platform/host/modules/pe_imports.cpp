// The import directory: 20-byte descriptors ended by an empty one, each naming a DLL, its
// lookup table (what is imported) and its address table (the slots the loader fills). A
// lookup entry is as wide as an address of the image: an ordinal (top bit set) or the RVA of
// a hint and a name.
#include <cstring>

#include "platform/host/modules/pe_directories.h"

namespace velmor::host {
namespace {

// The functions one descriptor imports, added to `dll`; `imported` counts them over all.
bool ReadFunctions(const PeView& view, const Record<pe::ImportDescriptor>& descriptor, PeImportedDll& dll,
                   size_t& imported) {
  const uint32_t entrySize = view.Headers().AddressSize();
  const uint64_t byOrdinal = uint64_t{1} << (8 * entrySize - 1);
  const uint32_t lookupRva = descriptor[pe::ImportDescriptor::lookupRva];
  const uint32_t slotsRva = descriptor[pe::ImportDescriptor::addressRva];
  ByteReader lookup, slots;
  // Without a lookup table the address table names the functions until it is bound.
  if (!view.At(lookupRva != 0 ? lookupRva : slotsRva,
               lookupRva != 0 ? "import lookup table" : "import address table", lookup) ||
      !view.At(slotsRva, "import address table", slots))
    return false;
  for (uint32_t i = 0;; ++i) {
    const size_t at = size_t{entrySize} * i;
    ByteReader entryBytes, slot;
    if (!lookup.Window(at, entrySize, "import lookup entry", entryBytes) ||
        !slots.Window(at, entrySize, "import address slot", slot))
      return false;
    uint64_t entry = 0;
    std::memcpy(&entry, entryBytes.Bytes().data(), entrySize);
    if (entry == 0) return true;
    if (++imported > kMaxPeTableEntries) return descriptor.Fail("more imported functions than any module has");
    PeImportedFunction function;
    function.slotRva = slotsRva + entrySize * i;
    if (entry & byOrdinal) {
      function.ordinal = static_cast<uint16_t>(entry);
    } else if (entry > 0x7FFFFFFFu) {
      return lookup.Fail("import lookup entry", at,
                         "names a function beyond the image, at " + ByteReader::Hex(entry));
    } else if (!view.ReadName(static_cast<uint32_t>(entry) + 2, "imported function name", function.name)) {
      return false;
    }
    dll.functions.push_back(std::move(function));
  }
}

}  // namespace

bool ReadPeImports(const PeView& view, std::vector<PeImportedDll>& imports) {
  imports.clear();
  const PeDirectory& directory = view.Headers().Directory(kPeImportDirectory);
  if (directory.rva == 0) return true;
  ByteReader descriptors;
  if (!view.At(directory.rva, "import directory", descriptors)) return false;
  size_t imported = 0;
  for (size_t index = 0;; ++index) {
    Record<pe::ImportDescriptor> descriptor;
    if (!descriptors.ReadRecord(index * pe::ImportDescriptor::kSize, descriptor)) return false;
    if (descriptor[pe::ImportDescriptor::nameRva] == 0 && descriptor[pe::ImportDescriptor::addressRva] == 0)
      return true;
    if (index >= kMaxPeTableEntries) return descriptor.Fail("more imported DLLs than any module has");
    PeImportedDll dll;
    if (!view.ReadName(descriptor[pe::ImportDescriptor::nameRva], "imported DLL name", dll.name) ||
        !ReadFunctions(view, descriptor, dll, imported))
      return false;
    imports.push_back(std::move(dll));
  }
}

}  // namespace velmor::host
