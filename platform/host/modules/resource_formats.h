// The readers of the two module file formats, behind ParseModuleImage.
#pragma once

#include "platform/host/byte_reader.h"
#include "platform/host/modules/resource_reader.h"

namespace velmor::host {

// Whether the bytes start like a PE image ("MZ") / an ELF file.
bool LooksLikePe(std::span<const uint8_t> bytes);
bool LooksLikeElf(std::span<const uint8_t> bytes);

// Fill `image` from `image.bytes`; false when the file is damaged, `error` saying where.
bool ParsePeImage(ModuleImage& image, ReadError& error);
bool ParseElfImage(ModuleImage& image, ReadError& error);

// Before a host module is loaded as code: ERROR_BAD_EXE_FORMAT when its ELF headers are
// damaged or a segment they describe lies beyond the end of the file, else ERROR_SUCCESS
// (also for a file that is not ELF or cannot be opened, which the loader then refuses).
// `why`, when given, says which header or segment is at fault.
DWORD CheckElfModuleFile(const char* path, ReadError* why = nullptr);

// More resources than any real module carries: a directory whose entries fan out into more
// than this is refused rather than walked.
constexpr size_t kMaxResources = 1 << 16;

}  // namespace velmor::host
