// Reading a PE image (the Windows DLL) as data: its headers, then through the section table
// its resource directory and, for inspection, its export and import directories, each read
// by the same walker the loader uses on a mapped image (pe_directories.h).
#include "platform/host/modules/pe_directories.h"
#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

void KeepExports(const PeExports& exports, ModuleImage& image) {
  image.exportName = exports.moduleName;
  image.exports.reserve(exports.names.size());
  for (const PeExportName& name : exports.names)
    image.exports.push_back({name.name, static_cast<WORD>(exports.ordinalBase + name.index)});
}

// Functions imported by ordinal read "#<ordinal>".
void KeepImports(const std::vector<PeImportedDll>& imports, ModuleImage& image) {
  image.imports.reserve(imports.size());
  for (const PeImportedDll& dll : imports) {
    ModuleImport imported{dll.name, {}};
    for (const PeImportedFunction& function : dll.functions)
      imported.functions.push_back(function.name.empty() ? "#" + std::to_string(function.ordinal) : function.name);
    image.imports.push_back(std::move(imported));
  }
}

}  // namespace

bool LooksLikePe(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

bool ParsePeImage(ModuleImage& image, ReadError& error) {
  image.format = ModuleFormat::Pe;
  PeHeaders headers;
  if (!ReadPeHeaders(image.bytes, headers, error)) return false;
  image.machine = headers.machine;
  image.timeStamp = headers.timeStamp;
  image.hasResources = headers.Directory(kPeResourceDirectory).rva != 0;
  const PeView view = PeView::OfFile(image.bytes, headers, error);
  PeExports exports;
  std::vector<PeImportedDll> imports;
  if (!ReadPeResources(view, image.resources) || !ReadPeExports(view, exports) || !ReadPeImports(view, imports))
    return false;
  KeepExports(exports, image);
  KeepImports(imports, image);
  return true;
}

}  // namespace velmor::host
