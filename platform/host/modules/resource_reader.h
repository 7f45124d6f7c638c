// Reading module files for their resources, without running them.
//
// A module file is either a PE image (the Windows DLL: its resource directory, and for
// inspection its machine, exports and imports) or a host module (an ELF shared object whose
// section ".rsrc" holds the compiled .res image). Both end up as the same list of resources.
// The loader behind LoadLibraryExA(LOAD_LIBRARY_AS_DATAFILE) and FindResourceA uses this, and
// so does the `velmor resources` command to list what a module carries.
//
// Every reader checks each offset and length against the bytes it was given: a damaged or
// truncated file is refused with ERROR_BAD_EXE_FORMAT, never read past its end, and the
// refusal says which structure at which offset is at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/host/byte_reader.h"
#include "platform/host/modules/module_result.h"
#include "platform/platform.h"

namespace velmor::host {

// A resource type or name: an integer id or a UTF-16 string.
struct ResourceName {
  bool isString = false;
  WORD id = 0;
  std::u16string text;

  // Display form: the number, or the string in UTF-8.
  std::string ToString() const;
};

struct ResourceEntry {
  ResourceName type;
  ResourceName name;
  WORD language = 0;
  // Where the resource's bytes lie in the module file's bytes.
  size_t offset = 0;
  size_t size = 0;
};

// The format a module file is in; after a refusal, the format its first bytes claimed, whose
// reader refused it (Unrecognised when they claim none).
enum class ModuleFormat { Pe, Elf, Unrecognised };

struct ModuleExport {
  std::string name;
  WORD ordinal = 0;
};

struct ModuleImport {
  std::string dll;
  // Functions imported by name; one imported by ordinal reads "#<ordinal>".
  std::vector<std::string> functions;
};

// A module file read whole and taken apart.
struct ModuleImage {
  ModuleFormat format = ModuleFormat::Pe;
  // The file's bytes, which resource offsets count from.
  std::vector<uint8_t> bytes;
  // For a DLL loaded to run, its resources are read from its mapped image instead, which the
  // module holds while it is loaded; resource offsets then count from there, and `bytes` is
  // empty.
  std::span<const uint8_t> mapped;
  // False when the file carries no resources at all (no resource directory / no ".rsrc").
  bool hasResources = false;
  std::vector<ResourceEntry> resources;

  // PE only: the COFF machine and time stamp (seconds since 1970, 0 when not set), the
  // export directory's module name and its named exports in the directory's order, and the
  // imported DLLs with their functions.
  WORD machine = 0;
  DWORD timeStamp = 0;
  std::string exportName;
  std::vector<ModuleExport> exports;
  std::vector<ModuleImport> imports;

  std::span<const uint8_t> Bytes() const { return mapped.empty() ? std::span<const uint8_t>(bytes) : mapped; }
  std::span<const uint8_t> Data(const ResourceEntry& entry) const {
    return Bytes().subspan(entry.offset, entry.size);
  }
};

// Reads and parses a module file. The code is ERROR_SUCCESS or the Windows error code:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED when it cannot be read,
// ERROR_BAD_EXE_FORMAT when it is neither a PE image nor a host module, or is damaged, the
// reason then saying which structure at which offset. On failure `image` is empty but for
// its format.
ModuleResult ReadModuleFile(const char* path, ModuleImage& image);

// The same for bytes already in memory (taken over by the image); a failure is always
// ERROR_BAD_EXE_FORMAT.
[[nodiscard]] bool ParseModuleImage(std::vector<uint8_t> bytes, ModuleImage& image, std::string& error);

// The format that `bytes`, a file's first bytes or all of them, claim: "MZ" for a PE image,
// the ELF signature for a host module.
ModuleFormat ClaimedModuleFormat(std::span<const uint8_t> bytes);

// Version information (VS_VERSIONINFO) taken apart for display and checks.
struct VersionString {
  std::u16string key;
  std::u16string value;
  // The value length as stored (UTF-16 units, terminator included when present).
  WORD valueLength = 0;
};

struct VersionInfo {
  DWORD signature = 0;
  DWORD structVersion = 0;
  DWORD fileVersionMS = 0;
  DWORD fileVersionLS = 0;
  DWORD productVersionMS = 0;
  DWORD productVersionLS = 0;
  DWORD fileFlagsMask = 0;
  DWORD fileFlags = 0;
  DWORD fileOS = 0;
  DWORD fileType = 0;
  DWORD fileSubtype = 0;
  DWORD fileDateMS = 0;
  DWORD fileDateLS = 0;
  // The first string table's key ("040904b0") and its entries in stored order.
  std::u16string stringTableKey;
  std::vector<VersionString> strings;
  // The "Translation" pairs as (language, code page).
  std::vector<std::pair<WORD, WORD>> translations;
};

// False when the bytes are not a well-formed VS_VERSIONINFO, `error` then saying where,
// counting positions from `origin` (the resource's offset in its file).
[[nodiscard]] bool ParseVersionInfo(std::span<const uint8_t> bytes, uint64_t origin, VersionInfo& info,
                                    std::string& error);

// UTF-16 to UTF-8 for display (an unpaired surrogate shown as U+FFFD).
std::string Utf8FromUtf16(const std::u16string& text);

}  // namespace velmor::host
