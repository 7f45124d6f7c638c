// Module files that are missing, not modules, truncated or damaged: opening them as data is
// refused with the Windows error code, and nothing is read past the end of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/resource_reader.h"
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
  EXPECT_EQ(velmor::host::ReadModuleFile(path.c_str(), image), ERROR_SUCCESS);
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
    ASSERT_EQ(velmor::host::ReadModuleFile(path.c_str(), image), ERROR_SUCCESS);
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
    ASSERT_EQ(velmor::host::ParseModuleImage(whole, image), ERROR_SUCCESS);
    ASSERT_EQ(image.resources.size(), 3u);
    std::vector<uint8_t> bytes = whole;
    for (size_t at = 0; at < whole.size(); ++at) {
      for (uint8_t value : {uint8_t(whole[at] ^ 0x80), uint8_t{0xFF}, uint8_t{0x00}}) {
        bytes[at] = value;
        velmor::host::ModuleImage damaged;
        if (velmor::host::ParseModuleImage(bytes, damaged) == ERROR_SUCCESS) {
          for (const auto& entry : damaged.resources)
            ASSERT_LE(entry.offset + entry.size, damaged.bytes.size()) << at;
        }
      }
      bytes[at] = whole[at];
    }
  }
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
