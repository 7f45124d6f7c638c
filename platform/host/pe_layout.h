// A PE32 image described for loading: what the loader needs from the headers, checked
// against the file's bytes and against the image's own size before anything is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmor::host {

constexpr uint16_t kMachineI386 = 0x014C;

// Section characteristics that decide a mapped section's protection.
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;  // bytes the section spans in memory (0 means rawSize)
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;  // bytes copied from the file; the rest of the span is zero
  uint32_t characteristics = 0;
};

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeLayout {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint32_t imageBase = 0;
  uint32_t imageSize = 0;
  uint32_t headersSize = 0;
  uint32_t sectionAlignment = 0;
  uint32_t entryPoint = 0;  // RVA, 0 when the image has none
  PeDirectory exports, imports, relocations, tls;
  std::vector<PeSection> sections;
};

// The directory numbers of the optional header this loader reads.
enum PeDirectoryIndex : size_t {
  kPeExportDirectory = 0,
  kPeImportDirectory = 1,
  kPeRelocationDirectory = 5,
  kPeTlsDirectory = 9,
};

// Reads the headers of a PE32 image. ERROR_SUCCESS, or ERROR_BAD_EXE_FORMAT when the bytes
// are not a PE32 DLL image or its headers do not hold together (sections outside the file
// or outside the image, absurd sizes, directories outside the image); `problem` then says
// which, for diagnostics. Any machine is accepted here: the caller decides what it runs.
DWORD ReadPeLayout(std::span<const uint8_t> bytes, PeLayout& layout, std::string& problem);

// The largest image this loader maps; a header claiming more is damaged.
constexpr uint32_t kMaxImageSize = 256u << 20;

}  // namespace velmor::host
