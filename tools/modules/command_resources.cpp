// velmor resources: what a module file carries, read as data (never loaded or run).
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/host/modules/resource_formats.h"
#include "platform/host/modules/resource_reader.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/common/json_text.h"

namespace velmor::tools {

namespace {

using host::ModuleImage;
using host::ResourceEntry;
using host::ResourceName;

// The numeric type id of version resources, used to pick them out among the entries with numeric
// types.
constexpr WORD kVersionType = 16;

// String types are printed in quotes. Numeric ones get their RT_ name and the number, so 16 gives
// "RT_VERSION (16)". Ids past the table or at its null gaps print as the bare number, so 13 gives
// "13".
std::string TypeText(const ResourceName& type) {
  if (type.isString) return "\"" + type.ToString() + "\"";
  static const char* const kNames[] = {
      nullptr,     "RT_CURSOR",       "RT_BITMAP",       "RT_ICON", "RT_MENU",
      "RT_DIALOG", "RT_STRING",       "RT_FONTDIR",      "RT_FONT", "RT_ACCELERATOR",
      "RT_RCDATA", "RT_MESSAGETABLE", "RT_GROUP_CURSOR", nullptr,   "RT_GROUP_ICON",
      nullptr,     "RT_VERSION",      "RT_DLGINCLUDE",   nullptr,   "RT_PLUGPLAY",
      "RT_VXD",    "RT_ANICURSOR",    "RT_ANIICON",      "RT_HTML", "RT_MANIFEST"};
  std::string number = std::to_string(type.id);
  if (type.id < std::size(kNames) && kNames[type.id]) return std::string(kNames[type.id]) + " (" + number + ")";
  return number;
}

const char* MachineName(WORD machine) {
  switch (machine) {
    case 0x014C: return "IMAGE_FILE_MACHINE_I386";
    case 0x8664: return "IMAGE_FILE_MACHINE_AMD64";
    case 0x01C4: return "IMAGE_FILE_MACHINE_ARMNT";
    case 0xAA64: return "IMAGE_FILE_MACHINE_ARM64";
    default: return "unknown machine";
  }
}

// digits is the minimum width, padded with zeros; 0 means no padding. Hex(26) is "0x1A" and
// Hex(26, 8) is "0x0000001A".
std::string Hex(DWORD value, int digits = 0) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// The operating system a version resource names, as the VOS_ constants spell it.
std::string FileOsName(DWORD os) {
  static const char* const kHigh[] = {"VOS", "VOS_DOS", "VOS_OS216", "VOS_OS232", "VOS_NT", "VOS_WINCE"};
  static const char* const kLow[] = {"", "WINDOWS16", "PM16", "PM32", "WINDOWS32"};
  // The high word names the base system and the low word the layer above it. 0x00040004 gives
  // "VOS_NT_WINDOWS32", 0x00040000 just "VOS_NT", and 0x00000004 gives "VOS__WINDOWS32". If either
  // part lies past its table, the whole value prints in hex.
  DWORD high = os >> 16, low = os & 0xFFFF;
  if (os == 0) return "VOS_UNKNOWN";
  if (high >= std::size(kHigh) || low >= std::size(kLow)) return Hex(os);
  if (high == 0) return std::string("VOS__") + kLow[low];
  return low == 0 ? kHigh[high] : std::string(kHigh[high]) + "_" + kLow[low];
}

std::string FileTypeName(DWORD type) {
  static const char* const kNames[] = {"VFT_UNKNOWN", "VFT_APP", "VFT_DLL", "VFT_DRV",
                                       "VFT_FONT",    "VFT_VXD", nullptr,   "VFT_STATIC_LIB"};
  // Index 6 has no name, so type 6 prints as "0x6", as does any type above 7.
  if (type < std::size(kNames) && kNames[type]) return kNames[type];
  return Hex(type);
}

// The flags by name, joined with '|'; "0" when none is set.
std::string FileFlagNames(DWORD flags) {
  static const char* const kNames[] = {"VS_FF_DEBUG",        "VS_FF_PRERELEASE",   "VS_FF_PATCHED",
                                       "VS_FF_PRIVATEBUILD", "VS_FF_INFOINFERRED", "VS_FF_SPECIALBUILD"};
  std::string names;
  // The six named bits are listed in bit order, and any higher bits are added together as one hex
  // number: flags 0x41 give "VS_FF_DEBUG|0x40".
  for (size_t bit = 0; bit < std::size(kNames); ++bit)
    if (flags & (1u << bit)) names += (names.empty() ? "" : "|") + std::string(kNames[bit]);
  DWORD unknown = flags & ~0x3Fu;
  if (unknown) names += (names.empty() ? "" : "|") + Hex(unknown);
  return names.empty() ? "0" : names;
}

// Why a file was refused: what it claimed to be (the reader of that format is the one that
// refused it), and the structure at fault.
std::string RefusalText(const ModuleImage& image, const std::string& error) {
  // Unrecognised falls out of the switch, so a file of no known format gets the fixed text and the
  // reader's error is not shown.
  switch (image.format) {
    case host::ModuleFormat::Pe: return "damaged PE image: " + error;
    case host::ModuleFormat::Elf: return "damaged host module: " + error;
    case host::ModuleFormat::Unrecognised: break;
  }
  return "not a PE image or host module";
}

std::string TimeStampText(DWORD stamp) {
  // A stamp of zero is shown as unset rather than as a date.
  if (stamp == 0) return "0 (not set)";
  // The stamp is taken as seconds since the Unix epoch and shown in UTC beside its raw 8-digit hex
  // value.
  time_t seconds = stamp;
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return Hex(stamp, 8) + " (" + text + ")";
}

std::string VersionText(DWORD most, DWORD least) {
  return std::to_string(most >> 16) + "." + std::to_string(most & 0xFFFF) + "." + std::to_string(least >> 16) +
         "." + std::to_string(least & 0xFFFF);
}

void PrintVersion(const ModuleImage& image, const ResourceEntry& entry) {
  host::VersionInfo info;
  std::string error;
  // A version resource that fails to parse is reported inline with its reason, and the listing
  // goes on.
  if (!host::ParseVersionInfo(image.Data(entry), entry.offset, info, error)) {
    std::printf("\nversion information %s: damaged: %s\n", entry.name.ToString().c_str(), error.c_str());
    return;
  }
  std::printf("\nversion information %s:\n", entry.name.ToString().c_str());
  std::printf("  signature 0x%08X, structure version 0x%08X\n", info.signature, info.structVersion);
  std::printf("  file version %s, product version %s\n",
              VersionText(info.fileVersionMS, info.fileVersionLS).c_str(),
              VersionText(info.productVersionMS, info.productVersionLS).c_str());
  std::printf("  flags %s (mask 0x%X), OS %s, type %s, subtype 0x%X, date 0x%08X%08X\n",
              FileFlagNames(info.fileFlags).c_str(), info.fileFlagsMask, FileOsName(info.fileOS).c_str(),
              FileTypeName(info.fileType).c_str(), info.fileSubtype, info.fileDateMS, info.fileDateLS);
  std::printf("  strings (%s):\n", host::Utf8FromUtf16(info.stringTableKey).c_str());
  for (const host::VersionString& entryText : info.strings)
    std::printf("    %-18s \"%s\"\n", host::Utf8FromUtf16(entryText.key).c_str(),
                host::Utf8FromUtf16(entryText.value).c_str());
  // One line for each language and code-page pair in the resource's translations.
  for (const auto& [language, codePage] : info.translations)
    std::printf("  translation 0x%04X, code page %u\n", language, codePage);
}

std::string JsonVersion(const ModuleImage& image, const ResourceEntry& entry) {
  host::VersionInfo info;
  std::string error;
  // A version block that fails to parse becomes JSON null, without the reason that PrintVersion
  // shows.
  if (!host::ParseVersionInfo(image.Data(entry), entry.offset, info, error)) return "null";
  // JSON carries only part of the fixed information: the signature, flag mask, subtype, date and
  // translations appear only in the text output.
  std::string out =
      "{\"fileVersion\": " + JsonString(VersionText(info.fileVersionMS, info.fileVersionLS)) +
      ", \"productVersion\": " + JsonString(VersionText(info.productVersionMS, info.productVersionLS)) +
      ", \"fileFlags\": " + JsonString(FileFlagNames(info.fileFlags)) +
      ", \"fileOS\": " + JsonString(FileOsName(info.fileOS)) +
      ", \"fileType\": " + JsonString(FileTypeName(info.fileType)) + ", \"strings\": {";
  for (size_t i = 0; i < info.strings.size(); ++i)
    out += std::string(i ? ", " : "") + JsonString(host::Utf8FromUtf16(info.strings[i].key)) + ": " +
           JsonString(host::Utf8FromUtf16(info.strings[i].value));
  return out + "}}";
}

void PrintJson(const std::string& path, const ModuleImage& image) {
  const bool pe = image.format == host::ModuleFormat::Pe;
  // Any format other than PE is labelled "ELF" here.
  std::string out = "{\"file\": " + JsonString(path) + ", \"format\": " + JsonString(pe ? "PE" : "ELF");
  if (pe)
    out += ", \"machine\": " + JsonString(MachineName(image.machine)) +
           ", \"timeStamp\": " + std::to_string(image.timeStamp);
  out += ", \"resources\": [";
  std::string version = "null";
  for (size_t i = 0; i < image.resources.size(); ++i) {
    const ResourceEntry& entry = image.resources[i];
    out += std::string(i ? ", " : "") +
           "{\"type\": " + JsonString(entry.type.isString ? entry.type.ToString() : TypeText(entry.type)) +
           ", \"name\": " + JsonString(entry.name.ToString()) +
           ", \"language\": " + std::to_string(entry.language) + ", \"size\": " + std::to_string(entry.size) + "}";
    // Only the first version resource goes into "version"; the text output prints every one of
    // them.
    if (!entry.type.isString && entry.type.id == kVersionType && version == "null")
      version = JsonVersion(image, entry);
  }
  out += "], \"version\": " + version;
  // Exports and imports exist only for PE images, so a host module's JSON has neither key.
  if (pe) {
    out += ", \"exports\": [";
    for (size_t i = 0; i < image.exports.size(); ++i)
      out += std::string(i ? ", " : "") + "{\"ordinal\": " + std::to_string(image.exports[i].ordinal) +
             ", \"name\": " + JsonString(image.exports[i].name) + "}";
    out += "], \"imports\": [";
    for (size_t i = 0; i < image.imports.size(); ++i) {
      out += std::string(i ? ", " : "") + "{\"dll\": " + JsonString(image.imports[i].dll) + ", \"functions\": [";
      for (size_t f = 0; f < image.imports[i].functions.size(); ++f)
        out += std::string(f ? ", " : "") + JsonString(image.imports[i].functions[f]);
      out += "]}";
    }
    out += "]";
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"imports", "json"}, {}, 1, 1, parsed, error)) return UsageError("resources", error);
  const std::string& path = parsed.positional[0];
  ModuleImage image;
  const host::ModuleResult read = host::ReadModuleFile(path.c_str(), image);
  const DWORD status = read.code;
  // Each failed read is reported as an input error naming its cause; only ERROR_SUCCESS goes on to
  // print.
  switch (status) {
    case ERROR_SUCCESS: break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return InputError("resources", path, "does not exist");
    case ERROR_ACCESS_DENIED: return InputError("resources", path, "permission denied");
    case ERROR_BAD_EXE_FORMAT:
      // The format the file claimed tells which reader refused it; the reason names the
      // structure at fault.
      return InputError("resources", path, RefusalText(image, read.error));
    default:
      return InputError("resources", path, "cannot be read (" + Win32ErrorName(static_cast<LONG>(status)) + ")");
  }
  // --json replaces the text report entirely, and --imports changes nothing there, since the JSON
  // always lists every imported function.
  if (parsed.Has("json")) {
    PrintJson(path, image);
    return FinishOutput("resources");
  }

  if (image.format == host::ModuleFormat::Pe)
    std::printf("%s: PE image, machine 0x%04X (%s), time stamp %s\n", path.c_str(), image.machine,
                MachineName(image.machine), TimeStampText(image.timeStamp).c_str());
  else
    std::printf("%s: host module (ELF)\n", path.c_str());

  if (!image.hasResources) {
    std::printf("\nno resources\n");
  } else {
    std::printf("\nresources:\n  %-22s %-6s %-8s %s\n", "type", "id", "language", "size");
    for (const ResourceEntry& entry : image.resources)
      std::printf("  %-22s %-6s 0x%04X   %zu\n", TypeText(entry.type).c_str(), entry.name.ToString().c_str(),
                  entry.language, entry.size);
    // The version blocks are printed after the whole table, so the table's rows stay together.
    for (const ResourceEntry& entry : image.resources)
      if (!entry.type.isString && entry.type.id == kVersionType) PrintVersion(image, entry);
  }

  if (image.format == host::ModuleFormat::Pe) {
    // An image whose export directory carries no module name shows "(unnamed)".
    std::printf("\nexports of %s:\n", image.exportName.empty() ? "(unnamed)" : image.exportName.c_str());
    if (image.exports.empty()) std::printf("  none\n");
    for (const host::ModuleExport& exported : image.exports)
      std::printf("  %4u  %s\n", exported.ordinal, exported.name.c_str());
    std::printf("\nimported DLLs:\n");
    if (image.imports.empty()) std::printf("  none\n");
    for (const host::ModuleImport& imported : image.imports) {
      std::printf("  %s (%zu functions)\n", imported.dll.c_str(), imported.functions.size());
      // Without --imports only each DLL's count of functions is shown.
      if (parsed.Has("imports"))
        for (const std::string& function : imported.functions) std::printf("    %s\n", function.c_str());
    }
  }
  return FinishOutput("resources");
}

}  // namespace

// The table in main.cpp lists this entry, and its run member, Run, is what "velmor resources"
// calls.
extern const Command kResourcesCommand = {
    "resources",
    "list a module file's resources, version information, exports and imports",
    "usage: velmor resources [--imports] [--json] FILE\n"
    "\n"
    "Reads FILE as data, a PE image (the DLL) or a host module, and prints its resources\n"
    "(type, id, language, size) and the version information's fixed part (flags, OS and\n"
    "file type by name: VS_FF_*, VOS_*, VFT_*) and strings; for a PE image also its\n"
    "machine and time stamp, its exports (ordinal, name) and the DLLs it imports.\n"
    "\n"
    "  --imports   list every imported function under its DLL\n"
    "  --json      the same as one JSON object: file, format, machine, timeStamp,\n"
    "              resources, version, exports, imports (with their functions)\n"
    "\n"
    "exit status: 0 printed, 2 bad usage or a file that is not a readable module.\n"
    "\n"
    "example:\n"
    "  velmor resources build/win32/Torvane_VELMOR.DLL\n",
    Run,
};

}  // namespace velmor::tools
