/*
 * Builds the --version text from the version resource of the default module. It reads the module
 * file, takes the first resource with a numeric type of 16 whose version information parses, and
 * prints the file version's four 16-bit parts. An unreadable file, or no such resource, yields a
 * line naming the module path instead.
 */
#include "tools/shell/version_line.h"

#include "platform/host/modules/resource_reader.h"
#include "tools/modules/module_calls.h"

namespace velmor::tools {

std::string VersionLine(bool withModule) {
  constexpr WORD kVersionType = 16;
  const std::string module = DefaultModulePath();
  host::ModuleImage image;
  if (host::ReadModuleFile(module.c_str(), image).Succeeded()) {
    for (const host::ResourceEntry& entry : image.resources) {
      host::VersionInfo info;
      std::string error;
      if (entry.type.isString || entry.type.id != kVersionType ||
          !host::ParseVersionInfo(image.Data(entry), entry.offset, info, error))
        continue;
      // Each 32-bit half splits into high and low words: MS 0x00020001 and LS 0x00000002 give
      // 2.1.0.2.
      return "velmor " + std::to_string(info.fileVersionMS >> 16) + "." +
             std::to_string(info.fileVersionMS & 0xFFFF) + "." + std::to_string(info.fileVersionLS >> 16) + "." +
             std::to_string(info.fileVersionLS & 0xFFFF) + (withModule ? " (module " + module + ")" : "");
    }
  }
  return "velmor (version unknown: no readable module at " + module + ")";
}

}  // namespace velmor::tools
