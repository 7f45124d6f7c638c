// Module files that are missing, not modules, truncated or damaged: opening them as data is
// refused with the Windows error code, and nothing is read past the end of the file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/modules/resource_formats.h"
#include "platform/host/modules/resource_reader.h"
#include "platform/platform.h"
#include "tests/modules/module_files.h"

namespace velmor::test {
namespace {

DWORD OpenAsData(const std::string& path) {
  SetLastError(0);
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return GetLastError();
  // Opened: every resource must be readable within the file.
  velmor::host::ModuleImage image;
  EXPECT_EQ(velmor::host::ReadModuleFile(path.c_str(), image).code, DWORD{ERROR_SUCCESS});
  for (const auto& entry : image.resources) EXPECT_LE(entry.offset + entry.size, image.bytes.size());
  EXPECT_TRUE(FreeLibrary(module));
  return ERROR_SUCCESS;
}

TEST(DamagedModuleFiles, FilesThatAreNotModules) {
  ScratchFolder scratch;
  WriteBytes(scratch / "empty", "");
  WriteBytes(scratch / "text", {'h', 'e', 'l', 'l', 'o'});
  WriteBytes(scratch / "mz-only", {'M', 'Z'});
  WriteBytes(scratch / "elf-only", {0x7F, 'E', 'L', 'F'});
  std::vector<uint8_t> rgs = ReadByteVector(VELMOR_SOURCE_DIR "/resources/Torvane_VELMOR.rgs");
  WriteBytes(scratch / "script", rgs);
  WriteBytes(scratch / "res", ReadByteVector(VELMOR_RES_FILE));  // a bare .res is no module
  struct Case {
    std::string path;
    DWORD error;
  } cases[] = {
      {scratch / "missing", ERROR_FILE_NOT_FOUND},
      {scratch / "missing/below", ERROR_FILE_NOT_FOUND},
      {scratch / "text/below", ERROR_PATH_NOT_FOUND},
      {scratch.Path(), ERROR_ACCESS_DENIED},
      {scratch / "empty", ERROR_BAD_EXE_FORMAT},
      {scratch / "text", ERROR_BAD_EXE_FORMAT},
      {scratch / "mz-only", ERROR_BAD_EXE_FORMAT},
      {scratch / "elf-only", ERROR_BAD_EXE_FORMAT},
      {scratch / "script", ERROR_BAD_EXE_FORMAT},
      {scratch / "res", ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenAsData(c.path), c.error) << c.path;
}

// Cut short at every interesting length: inside the headers, the section table, the
// resource directory or the resources' bytes. A cut that leaves the resources whole may
// be accepted; any other is refused.
TEST(DamagedModuleFiles, TruncatedModulesAreRefusedOrStillWhole) {
  ScratchFolder scratch;
  for (const std::string& path : {std::string(VELMOR_HOST_MODULE), Win32Dll()}) {
    if (path.empty()) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> whole = ReadByteVector(path);
    velmor::host::ModuleImage image;
    ASSERT_EQ(velmor::host::ReadModuleFile(path.c_str(), image).code, DWORD{ERROR_SUCCESS});
    size_t resourcesEnd = 0;
    for (const auto& entry : image.resources)
      resourcesEnd = std::max(resourcesEnd, entry.offset + entry.size);

    std::vector<size_t> lengths = {0, 1, 2, 3, 4, 16, 0x3C, 0x40, 0x80, 0x100, 0x200, 0x400};
    for (const auto& entry : image.resources) {
      lengths.push_back(entry.offset);
      lengths.push_back(entry.offset + entry.size / 2);
      lengths.push_back(entry.offset + entry.size - 1);
    }
    for (size_t step = whole.size() / 64, at = step; at < whole.size(); at += step)
      lengths.push_back(at);
    lengths.push_back(whole.size() - 1);

    const std::string cut = scratch / "cut";
    for (size_t length : lengths) {
      if (length >= whole.size()) continue;
      WriteBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + length));
      const DWORD error = OpenAsData(cut);
      if (length < resourcesEnd)
        EXPECT_EQ(error, DWORD{ERROR_BAD_EXE_FORMAT}) << "cut at " << length;
      else
        EXPECT_TRUE(error == ERROR_SUCCESS || error == ERROR_BAD_EXE_FORMAT) << "cut at " << length;
    }
  }
}

// Where the bytes of an ELF file's segments end, and where each begins and ends.
struct Segments {
  size_t end = 0;
  std::vector<size_t> bounds;
};

Segments ElfSegments(const std::vector<uint8_t>& elf) {
  auto read = [&](size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width && at + i < elf.size(); ++i) value |= uint64_t{elf[at + i]} << (8 * i);
    return static_cast<size_t>(value);
  };
  const bool wide = elf.size() > 4 && elf[4] == 2;
  const size_t table = wide ? read(0x20, 8) : read(0x1C, 4);
  const size_t entrySize = read(wide ? 0x36 : 0x2A, 2), count = read(wide ? 0x38 : 0x2C, 2);
  Segments segments;
  segments.bounds = {table, table + entrySize * count - 1};
  for (size_t i = 0; i < count; ++i) {
    const size_t at = table + i * entrySize;
    const size_t offset = wide ? read(at + 8, 8) : read(at + 4, 4);
    const size_t size = wide ? read(at + 32, 8) : read(at + 16, 4);
    if (size == 0) continue;
    segments.end = std::max(segments.end, offset + size);
    for (size_t bound : {offset, offset + size / 2, offset + size - 1, offset + size}) segments.bounds.push_back(bound);
  }
  return segments;
}

// A host module cut short, loaded as code: the loader would map pages past the end of the
// file and crash on touching them, so any cut that loses bytes of a segment is refused
// with ERROR_BAD_EXE_FORMAT before anything is mapped; a cut past them all still loads.
TEST(DamagedModuleFiles, TruncatedCodeModulesAreRefusedBeforeMapping) {
  ScratchFolder scratch;
  const std::vector<uint8_t> whole = ReadByteVector(VELMOR_HOST_MODULE);
  const Segments segments = ElfSegments(whole);
  ASSERT_GT(segments.end, 0x40u);
  std::vector<size_t> lengths = {0, 3, 4, 16, 0x34, 0x40};
  lengths.insert(lengths.end(), segments.bounds.begin(), segments.bounds.end());
  for (size_t step = whole.size() / 40, at = step; at < whole.size(); at += step) lengths.push_back(at);
  lengths.push_back(whole.size() - 1);

  for (size_t length : lengths) {
    if (length >= whole.size()) continue;
    // A file of its own for each cut: the loader knows a file it has loaded by its inode.
    const std::string cut = scratch / ("cut-" + std::to_string(length) + ".so");
    WriteBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + length));
    SetLastError(0);
    HMODULE module = LoadLibraryA(cut.c_str());
    if (length < segments.end) {
      EXPECT_EQ(module, nullptr) << "cut at " << length;
      EXPECT_EQ(GetLastError(), DWORD{ERROR_BAD_EXE_FORMAT}) << "cut at " << length;
    } else {
      EXPECT_NE(module, nullptr) << "cut at " << length;
    }
    if (module) {
      EXPECT_TRUE(FreeLibrary(module));
    }
    std::remove(cut.c_str());
  }
}

// Every byte of a small PE and a small host module changed in turn: whatever the result, no
// crash and no read past the end (the sanitizer builds watch for that), and an accepted
// image only names bytes it has.
TEST(DamagedModuleFiles, CorruptedBytesAreSurvived) {
  for (const char* name : {"small.dll", "small.so"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> whole =
        ReadByteVector(std::string(VELMOR_SOURCE_DIR "/tests/modules/fixture/") + name);
    velmor::host::ModuleImage image;
    std::string error;
    ASSERT_TRUE(velmor::host::ParseModuleImage(whole, image, error)) << error;
    ASSERT_EQ(image.resources.size(), 3u);
    std::vector<uint8_t> bytes = whole;
    for (size_t at = 0; at < whole.size(); ++at) {
      for (uint8_t value : {uint8_t(whole[at] ^ 0x80), uint8_t{0xFF}, uint8_t{0x00}}) {
        bytes[at] = value;
        velmor::host::ModuleImage damaged;
        if (velmor::host::ParseModuleImage(bytes, damaged, error)) {
          for (const auto& entry : damaged.resources)
            ASSERT_LE(entry.offset + entry.size, damaged.bytes.size()) << at;
        }
      }
      bytes[at] = whole[at];
    }
  }
}

void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

using Mutation = void (*)(std::vector<uint8_t>&);
struct RefusalCase {
  const char* what;
  Mutation mutate;
  std::string message;  // the whole reason: structure, offset, problem
};

std::vector<uint8_t> Fixture(const char* name) {
  return ReadByteVector(std::string(VELMOR_SOURCE_DIR "/tests/modules/fixture/") + name);
}

// A damaged module file is refused with a reason that names the structure at fault and
// where it lies, so that whoever looks at the file knows where to look. The offsets are
// those of the fixtures: small.dll has its PE header at 0x80, its section table at 0x178,
// the import directory at 0xC00 (in .idata, raw bytes 0xC00..0xE00) and the resource
// directory at 0xE00 (.rsrc, raw bytes 0xE00..0x1400); small.so has its section headers at
// 0x6A0 (64 bytes each, .rsrc the fifth) and the .res image at 0x15C, whose second entry
// (the script) begins at 0x17C with a header of 0x30 bytes.
TEST(DamagedModuleFiles, RefusalsNameTheStructureAndItsOffset) {
  const RefusalCase peCases[] = {
      {"cut inside the DOS header", [](auto& b) { b.resize(0x30); }, "DOS header at 0x0: runs past the end of the file"},
      {"PE header beyond the end", [](auto& b) { PutU32(b, 0x3C, 0x7FFFFFF0); },
       "PE header at 0x7FFFFFF0: runs past the end of the file"},
      {"no PE signature", [](auto& b) { b[0x80] = 'X'; }, "PE header at 0x80: no PE signature"},
      {"foreign optional header", [](auto& b) { PutU16(b, 0x98, 0x999); },
       "optional header at 0x98: magic 0x999 is neither PE32 nor PE32+"},
      {"section table cut off", [](auto& b) { b.resize(0x178 + 50); },
       "section table at 0x178: runs past the end of the file"},
      {"export directory in no section", [](auto& b) { PutU32(b, 0xF8, 0x9000); },
       "export directory at RVA 0x9000: lies in no section of the file"},
      {"imported DLL name without its end",
       [](auto& b) {
         PutU32(b, 0xC0C, 0x51FC);  // the name: the last four bytes of .idata
         PutU32(b, 0xC10, 0x5100);
         for (size_t i = 0xDFC; i < 0xE00; ++i) b[i] = 'a';
       },
       "imported DLL name at 0xDFC: has no terminator before the end of the section's bytes in the file"},
      {"resource entries beyond the section", [](auto& b) { PutU16(b, 0xE0E, 0xFFFF); },
       "resource directory entries at 0xE10: runs past the end of the resource section"},
      {"resource where a subdirectory belongs", [](auto& b) { PutU32(b, 0xE14, 0x28); },
       "resource directory entry at 0xE10: a resource where a subdirectory belongs"},
      {"subdirectory beyond the section", [](auto& b) { PutU32(b, 0xE14, 0x80007000); },
       "resource directory at 0x7E00: runs past the end of the resource section"},
      {"resource name at the section's last byte", [](auto& b) { PutU32(b, 0xE10, 0x800005FF); },
       "resource name at 0x13FF: runs past the end of the resource section"},
  };
  const RefusalCase elfCases[] = {
      {"unknown class", [](auto& b) { b[4] = 3; }, "ELF header at 0x0: class 3 is neither 32- nor 64-bit"},
      {"section headers beyond the end", [](auto& b) { PutU32(b, 0x28, 0x10000); },
       "section header table at 0x10000: runs past the end of the file"},
      {".rsrc beyond the end", [](auto& b) { PutU32(b, 0x6A0 + 4 * 64 + 32, 0x10000); },
       "section .rsrc at 0x15C: runs past the end of the file"},
      {".res header too small", [](auto& b) { PutU32(b, 0x15C + 4, 8); },
       "resource header at 0x15C: header size 8 is too small"},
      {".res header without room for its tail", [](auto& b) { PutU32(b, 0x17C + 4, 0x20); },
       "resource header tail at 0x19C: runs past the end of the resource header"},
      {".res data beyond the image", [](auto& b) { PutU32(b, 0x17C, 0x10000); },
       "resource data at 0x1AC: runs past the end of the resource image"},
      {".res type without its end",
       [](auto& b) {
         for (size_t i = 0x194; i < 0x1AC; ++i) b[i] = 'A';  // past "REGISTRY" to the header's end
       },
       "resource type at 0x184: has no terminator before the end of the resource header"},
  };
  for (const auto& [fixture, cases] : {std::pair{"small.dll", std::span<const RefusalCase>(peCases)},
                                       std::pair{"small.so", std::span<const RefusalCase>(elfCases)}}) {
    const std::vector<uint8_t> intact = Fixture(fixture);
    for (const RefusalCase& c : cases) {
      std::vector<uint8_t> bytes = intact;
      c.mutate(bytes);
      velmor::host::ModuleImage image;
      std::string error;
      EXPECT_FALSE(velmor::host::ParseModuleImage(bytes, image, error)) << c.what;
      EXPECT_EQ(error, c.message) << fixture << ": " << c.what;
    }
  }
}

// Version information: the root block, its fixed part and the blocks below it. Positions
// count from the start of the resource: the fixed part follows the root's key at 0x28, the
// first child block follows it at 0x5C.
TEST(DamagedModuleFiles, VersionRefusalsNameTheBlockAndItsOffset) {
  velmor::host::ModuleImage image;
  std::string error;
  ASSERT_TRUE(velmor::host::ParseModuleImage(Fixture("small.dll"), image, error)) << error;
  std::vector<uint8_t> intact;
  for (const auto& entry : image.resources)
    if (!entry.type.isString && entry.type.id == 16) intact.assign(image.Data(entry).begin(), image.Data(entry).end());
  ASSERT_FALSE(intact.empty());
  const RefusalCase cases[] = {
      {"root longer than the resource", [](auto& b) { PutU16(b, 0, static_cast<uint16_t>(b.size() + 4)); },
       "version block at 0x0: runs past the end of the version resource"},
      {"root of an unknown type", [](auto& b) { PutU16(b, 4, 7); }, "version block at 0x0: type 7 is neither text nor binary"},
      {"fixed part of the wrong size", [](auto& b) { PutU16(b, 2, 48); },
       "fixed file information at 0x28: holds 48 bytes, not 52"},
      {"fixed part with a foreign signature", [](auto& b) { PutU32(b, 0x28, 0x12345678); },
       "fixed file information at 0x28: signature 0x12345678 is not 0xFEEF04BD"},
      {"child longer than the root", [](auto& b) { PutU16(b, 0x5C, 0xFFF0); },
       "version block at 0x5C: runs past the end of the version block"},
  };
  for (const RefusalCase& c : cases) {
    std::vector<uint8_t> bytes = intact;
    c.mutate(bytes);
    velmor::host::VersionInfo info;
    std::string error;
    EXPECT_FALSE(velmor::host::ParseVersionInfo(bytes, 0, info, error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
  }
}

// A host module whose segments the file does not hold is refused before it is mapped, and
// the reason names the program header (the fixture's first, at 0x40, maps from offset 0).
TEST(DamagedModuleFiles, TruncatedCodeModuleNamesTheSegment) {
  ScratchFolder scratch;
  std::vector<uint8_t> bytes = Fixture("small.so");
  bytes.resize(0x200);
  WriteBytes((scratch / "cut.so"), bytes);
  velmor::host::UniqueFd fd(open((scratch / "cut.so").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string error;
  EXPECT_FALSE(velmor::host::CheckElfModuleFile(fd.Get(), error));
  EXPECT_EQ(error, "program header at 0x40: its segment at 0x0 runs past the end of the file");
}

TEST(DamagedModuleFiles, ResourceCallsOnBadHandles) {
  HMODULE bogus = reinterpret_cast<HMODULE>(uintptr_t{0x12340000});
  SetLastError(0);
  EXPECT_EQ(FindResourceA(bogus, MAKEINTRESOURCEA(103), "REGISTRY"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});

  // The test program itself carries no resources.
  SetLastError(0);
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(103), "REGISTRY"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_RESOURCE_DATA_NOT_FOUND});

  // A resource handle of one module means nothing to another.
  HMODULE host = LoadLibraryExA(VELMOR_HOST_MODULE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE other = LoadLibraryExA(VELMOR_HOST_MODULE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(host, other);
  HRSRC script = FindResourceA(host, MAKEINTRESOURCEA(103), "REGISTRY");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(SizeofResource(other, script), 0u);
  EXPECT_EQ(LoadResource(other, script), nullptr);
  EXPECT_TRUE(FreeLibrary(other));
  EXPECT_TRUE(FreeLibrary(host));
}

}  // namespace
}  // namespace velmor::test
