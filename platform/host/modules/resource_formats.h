// The readers of the two module file formats, behind ParseModuleImage, and what the loader
// reads of a module file before it loads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/byte_reader.h"
#include "platform/host/modules/resource_reader.h"

namespace velmor::host {

// Whether the bytes start like a PE image ("MZ") / an ELF file.
bool LooksLikePe(std::span<const uint8_t> bytes);
bool LooksLikeElf(std::span<const uint8_t> bytes);

// Fill `image` from `image.bytes`; false when the file is damaged, `error` saying where.
[[nodiscard]] bool ParsePeImage(ModuleImage& image, ReadError& error);
[[nodiscard]] bool ParseElfImage(ModuleImage& image, ReadError& error);

// Parses a .res image lying at [offset, offset + size) of `bytes`, adding its resources
// (offsets relative to `bytes`). False when it is damaged, `error` saying where.
[[nodiscard]] bool ParseResImage(std::span<const uint8_t> bytes, size_t offset, size_t size,
                                 std::vector<ResourceEntry>& entries, ReadError& error);

// Reads the rest of the open file `fd` into `bytes` (which may hold its start already). A
// failure is ERROR_BAD_EXE_FORMAT, or ERROR_ACCESS_DENIED for a folder.
ModuleResult ReadRestOfFile(int fd, std::vector<uint8_t>& bytes);

// The machine the PE image at `path` is for (0x14C for 32-bit x86, 0x8664 for x64), from
// its DOS header and the start of its PE header, reading the file no further. Absent for a
// file that is no PE image, or that cannot be read.
std::optional<uint16_t> PeMachineOfFile(const std::string& path);

// Before a host module is loaded as code, from the open file `fd`: false when its ELF
// headers are damaged or a segment they describe lies beyond the end of the file, which the
// dynamic linker would map and crash on touching; `error` then says which header or segment
// is at fault. True for a file that is not ELF or cannot be read, which the dynamic linker
// refuses itself.
[[nodiscard]] bool CheckElfModuleFile(int fd, std::string& error);

// More resources than any real module carries: a directory whose entries fan out into more
// than this is refused rather than walked.
constexpr size_t kMaxResources = 1 << 16;

}  // namespace velmor::host
