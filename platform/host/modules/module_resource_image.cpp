// The resources behind a module handle, read once per module and kept in its record.
#include "platform/host/modules/module_resource_image.h"

#include <utility>

#include "platform/host/kernel/failure_text.h"
#include "platform/host/modules/module_paths.h"
#include "platform/host/modules/module_table.h"

namespace velmor::host {
namespace {

// A module file's resources, read for a handle that has none yet; null, with the thread's
// last error and failure text set, when it cannot be read.
std::shared_ptr<const ModuleImage> ReadImage(const std::string& path) {
  auto image = std::make_shared<ModuleImage>();
  ModuleResult read = ReadModuleFile(path.c_str(), *image);
  if (read.Succeeded()) return image;
  SetLastFailureText(std::move(read.error));
  SetLastError(read.code);
  return nullptr;
}

}  // namespace

std::shared_ptr<const ModuleImage> ModuleResourceImage(HMODULE module) {
  ClearLastFailureText();
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  if (module == nullptr) {
    if (!table.executableImage) table.executableImage = ReadImage(ExecutablePath());
    return table.executableImage;
  }
  ModuleRecord* record = FindModule(table, module);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (record->kind == ModuleKind::BuiltIn) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  if (record->kind == ModuleKind::Pe) {
    // Read from its image as it was loaded; a damaged directory says so each time.
    std::string error;
    if (!record->image && !record->pe->Resources(record->image, error)) {
      SetLastFailureText(std::move(error));
      SetLastError(ERROR_BAD_EXE_FORMAT);
    }
    return record->image;
  }
  if (!record->image) record->image = ReadImage(record->path);
  return record->image;
}

}  // namespace velmor::host
