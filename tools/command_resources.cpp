// velmor resources: what a module file carries, read as data (never loaded or run).
#include <cstdio>
#include <string>

#include "platform/host/resource_reader.h"
#include "tools/command.h"
#include "tools/hresult_names.h"

namespace velmor::tools {

namespace {

using host::ModuleImage;
using host::ResourceEntry;
using host::ResourceName;

// 16 is the index of "RT_VERSION" in TypeText's table, so only entries whose numeric type is 16
// get their version block parsed.
constexpr WORD kVersionType = 16;

// String type names are printed quoted; numeric ids index a table whose null slots mark ids with
// no name. For example, id 16 gives "RT_VERSION (16)", id 13 gives "13" (null slot), and id 300
// gives "300" (past the end).
std::string TypeText(const ResourceName& type) {
  if (type.isString) return "\"" + type.ToString() + "\"";
  static const char* const kNames[] = {
      nullptr,       "RT_CURSOR", "RT_BITMAP",      "RT_ICON",         "RT_MENU",
      "RT_DIALOG",   "RT_STRING", "RT_FONTDIR",     "RT_FONT",         "RT_ACCELERATOR",
      "RT_RCDATA",   "RT_MESSAGETABLE", "RT_GROUP_CURSOR", nullptr,   "RT_GROUP_ICON",
      nullptr,       "RT_VERSION", "RT_DLGINCLUDE", nullptr,           "RT_PLUGPLAY",
      "RT_VXD",      "RT_ANICURSOR", "RT_ANIICON",  "RT_HTML",         "RT_MANIFEST"};
  std::string number = std::to_string(type.id);
  // The bounds check comes before the lookup, so ids beyond the table never read past it.
  if (type.id < std::size(kNames) && kNames[type.id]) return std::string(kNames[type.id]) + " (" + number + ")";
  return number;
}

const char* MachineName(WORD machine) {
  switch (machine) {
    case 0x014C: return "i386";
    case 0x8664: return "x86-64";
    case 0x01C4: return "ARMv7 Thumb";
    case 0xAA64: return "ARM64";
    default: return "other";
  }
}

std::string VersionText(DWORD most, DWORD least) {
  return std::to_string(most >> 16) + "." + std::to_string(most & 0xFFFF) + "." +
         std::to_string(least >> 16) + "." + std::to_string(least & 0xFFFF);
}

void PrintVersion(const ModuleImage& image, const ResourceEntry& entry) {
  host::VersionInfo info;
  // A block that fails to parse is reported as damaged and skipped. The command still goes on with
  // the other entries and exits normally.
  if (!host::ParseVersionInfo(image.Data(entry), info)) {
    std::printf("\nversion information %s: damaged\n", entry.name.ToString().c_str());
    return;
  }
  std::printf("\nversion information %s:\n", entry.name.ToString().c_str());
  std::printf("  signature 0x%08X, structure version 0x%08X\n", info.signature, info.structVersion);
  std::printf("  file version %s, product version %s\n",
              VersionText(info.fileVersionMS, info.fileVersionLS).c_str(),
              VersionText(info.productVersionMS, info.productVersionLS).c_str());
  // The file date is printed as its high and then its low 32-bit half, zero-padded, so it reads as
  // one 16-digit hex number.
  std::printf("  flags 0x%X (mask 0x%X), OS 0x%X, type 0x%X, subtype 0x%X, date 0x%08X%08X\n",
              info.fileFlags, info.fileFlagsMask, info.fileOS, info.fileType, info.fileSubtype,
              info.fileDateMS, info.fileDateLS);
  std::printf("  strings (%s):\n", host::Utf8FromUtf16(info.stringTableKey).c_str());
  for (const host::VersionString& entryText : info.strings)
    std::printf("    %-18s \"%s\"\n", host::Utf8FromUtf16(entryText.key).c_str(),
                host::Utf8FromUtf16(entryText.value).c_str());
  for (const auto& [language, codePage] : info.translations)
    std::printf("  translation 0x%04X, code page %u\n", language, codePage);
}

// Takes exactly one positional FILE and reads it as data through ReadModuleFile. An unreadable
// file exits 2 with the Win32 error name; otherwise it prints a header, the resource table,
// version blocks and, for PE only, exports and imports.
int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {}, 1, 1, parsed, error)) return UsageError("resources", error);
  const std::string& path = parsed.positional[0];
  ModuleImage image;
  DWORD status = host::ReadModuleFile(path.c_str(), image);
  if (status != ERROR_SUCCESS)
    return Fail(kExitUsage, "cannot read " + path + " as a module: " + Win32ErrorName(static_cast<LONG>(status)));

  if (image.format == host::ModuleFormat::Pe)
    std::printf("%s: PE image, machine 0x%04X (%s)\n", path.c_str(), image.machine, MachineName(image.machine));
  else
    std::printf("%s: host module (ELF)\n", path.c_str());

  if (!image.hasResources) {
    std::printf("\nno resources\n");
  } else {
    std::printf("\nresources:\n  %-22s %-6s %-8s %s\n", "type", "id", "language", "size");
    // Two passes over the same list, so the whole table is printed before any version details
    // follow it.
    for (const ResourceEntry& entry : image.resources)
      std::printf("  %-22s %-6s 0x%04X   %zu\n", TypeText(entry.type).c_str(),
                  entry.name.ToString().c_str(), entry.language, entry.size);
    for (const ResourceEntry& entry : image.resources)
      if (!entry.type.isString && entry.type.id == kVersionType) PrintVersion(image, entry);
  }

  // Exports and imports are only listed for PE images; an ELF host module gets the header and
  // resources only.
  if (image.format == host::ModuleFormat::Pe) {
    std::printf("\nexports of %s:\n", image.exportName.empty() ? "(unnamed)" : image.exportName.c_str());
    if (image.exports.empty()) std::printf("  none\n");
    for (const host::ModuleExport& exported : image.exports)
      std::printf("  %4u  %s\n", exported.ordinal, exported.name.c_str());
    std::printf("\nimported DLLs:\n");
    if (image.imports.empty()) std::printf("  none\n");
    for (const host::ModuleImport& imported : image.imports)
      std::printf("  %s (%zu functions)\n", imported.dll.c_str(), imported.functions.size());
  }
  // The exit status comes from FinishOutput rather than a fixed success code.
  return FinishOutput();
}

}  // namespace

extern const Command kResourcesCommand = {
    "resources",
    "list a module file's resources, version information, exports and imports",
    "usage: velmor resources FILE\n"
    "\n"
    "Reads FILE as data, a PE image (the DLL) or a host module, and prints its resources\n"
    "(type, id, language, size) and the version information's fixed part and strings; for\n"
    "a PE image also its machine, its exports (ordinal, name) and the DLLs it imports.\n"
    "\n"
    "exit status: 0 printed, 2 bad usage or a file that is not a readable module.\n"
    "\n"
    "example:\n"
    "  velmor resources build/win32/Torvane_VELMOR.DLL\n",
    Run,
};

}  // namespace velmor::tools
