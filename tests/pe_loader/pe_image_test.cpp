// The loader's work short of running code: reading and checking PE headers, laying the image
// out and relocating it, and the table its imports are bound through. The fixture is the one
// of this process's bitness (PE32 or PE32+).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host/kernel/failure_text.h"
#include "platform/host/modules/pe_api_table.h"
#include "platform/host/modules/pe_mapping.h"
#include "platform/host/modules/pe_module.h"
#include "platform/host/modules/resource_reader.h"
#include "platform/platform.h"
#include "tests/modules/module_files.h"

namespace velmor::test {
namespace {

using velmor::host::MappedPe;
using velmor::host::PeHeaders;

PeHeaders HeadersOf(const std::vector<uint8_t>& bytes) {
  PeHeaders headers;
  velmor::host::ReadError error;
  EXPECT_TRUE(velmor::host::ReadPeHeaders(bytes, headers, error)) << error.Message();
  return headers;
}

// The RVA an export by `name` leads to in a mapped image; 0 when it has none.
uint32_t ExportRva(const MappedPe& image, const std::string& name) {
  velmor::host::ReadError error;
  velmor::host::PeExports exports;
  EXPECT_TRUE(velmor::host::ReadPeExports(image.View(error), exports)) << error.Message();
  for (const auto& entry : exports.names)
    if (entry.name == name) return exports.functions[entry.index];
  return 0;
}

// An address stored at `rva` in the image, as wide as the image's addresses.
uint64_t AddressAt(const MappedPe& image, uint32_t rva) {
  uint64_t value = 0;
  std::memcpy(&value, image.Base() + rva, image.Headers().AddressSize());
  return value;
}

constexpr uint64_t kEdgeBase = VELMOR_EDGE_BASE;
constexpr bool kPe32Plus = sizeof(void*) == 8;

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void PutU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }
std::string Hex(uint64_t value) { return velmor::host::ByteReader::Hex(value); }

// Where the fixture's header fields are, and room for made-up tables: the part of a section
// the loader never reads past its first 0x100 bytes (.eh_frame in the 32-bit fixture, .pdata
// in the x64 one), at `spareRva` in the image and `spareFile` in the file.
struct Headers {
  size_t coff, optional, sections;
  uint32_t spareRva = 0;
  size_t spareFile = 0;
  size_t Directory(size_t index) const { return optional + (kPe32Plus ? 112 : 96) + 8 * index; }
  size_t Spare(uint32_t rva) const { return spareFile + (rva - spareRva); }
};

// The image base: 4 bytes at 28 in PE32's optional header, 8 at 24 in PE32+'s.
void PutBase(std::vector<uint8_t>& bytes, const Headers& h, uint64_t base) {
  if (kPe32Plus)
    std::memcpy(bytes.data() + h.optional + 24, &base, 8);
  else
    PutU32(bytes, h.optional + 28, static_cast<uint32_t>(base));
}

Headers Locate(const std::vector<uint8_t>& bytes) {
  Headers headers{};
  headers.coff = U32(bytes, 0x3C) + 4;
  headers.optional = headers.coff + 20;
  uint16_t optionalSize = 0, sectionCount = 0;
  std::memcpy(&optionalSize, bytes.data() + headers.coff + 16, 2);
  std::memcpy(&sectionCount, bytes.data() + headers.coff + 2, 2);
  headers.sections = headers.optional + optionalSize;
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t at = headers.sections + 40 * i;
    if (std::memcmp(bytes.data() + at, kPe32Plus ? ".pdata\0\0" : ".eh_fram", 8) != 0) continue;
    EXPECT_GE(U32(bytes, at + 8), 0x180u) << "the spare section is too small to hold the made-up tables";
    headers.spareRva = U32(bytes, at + 12) + 0x100;
    headers.spareFile = U32(bytes, at + 20) + 0x100;
  }
  EXPECT_NE(headers.spareRva, 0u) << "no spare section";
  return headers;
}

TEST(PeImage, RelocatedWhenThePreferredBaseIsTaken) {
  const std::vector<uint8_t> bytes = ReadByteVector(VELMOR_EDGE_MODULE);
  const PeHeaders layout = HeadersOf(bytes);
  ASSERT_EQ(layout.imageBase, kEdgeBase);

  EXPECT_EQ(layout.pe32Plus, kPe32Plus);

  MappedPe first, second;
  const velmor::host::ModuleResult mappedFirst = first.Map(bytes, layout);
  ASSERT_TRUE(mappedFirst.Succeeded()) << mappedFirst.error;
  const velmor::host::ModuleResult mappedSecond = second.Map(bytes, layout);
  ASSERT_TRUE(mappedSecond.Succeeded()) << mappedSecond.error;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first.Base()), kEdgeBase);
  EXPECT_EQ(first.Delta(), 0u);
  ASSERT_NE(second.Base(), first.Base());
  // A PE32 image's addresses are 32 bits wide, wherever it lands.
  if (!kPe32Plus) {
    EXPECT_LE(uint64_t{reinterpret_cast<uintptr_t>(second.Base())} + layout.imageSize, uint64_t{1} << 32);
  }

  // greetingPointer holds the address of a string: at the preferred base as linked, moved
  // with the image elsewhere, and pointing at the same text in both.
  const uint32_t slot = ExportRva(first, "greetingPointer");
  ASSERT_NE(slot, 0u);
  const uint64_t atFirst = AddressAt(first, slot), atSecond = AddressAt(second, slot);
  const uint64_t secondBase = reinterpret_cast<uintptr_t>(second.Base());
  EXPECT_EQ(atSecond - secondBase, atFirst - kEdgeBase);
  EXPECT_STREQ(reinterpret_cast<const char*>(second.Base() + (atSecond - secondBase)), "relocated");
  EXPECT_EQ(ExportRva(first, "NoSuchExport"), 0u);
}

TEST(PeImage, TlsDirectoryAndSectionProtections) {
  const std::vector<uint8_t> bytes = ReadByteVector(VELMOR_EDGE_MODULE);
  const PeHeaders layout = HeadersOf(bytes);
  MappedPe image;
  const velmor::host::ModuleResult mapped = image.Map(bytes, layout);
  ASSERT_TRUE(mapped.Succeeded()) << mapped.error;
  velmor::host::PeTls tls;
  velmor::host::ReadError readError;
  ASSERT_TRUE(velmor::host::ReadPeTls(image.View(readError), reinterpret_cast<uintptr_t>(image.Base()), tls))
      << readError.Message();
  // The toolchain's own TLS callback and the fixture's.
  EXPECT_GE(tls.callbacks.size(), 1u);
  EXPECT_NE(tls.indexAddress, 0u);
  std::string error;
  ASSERT_TRUE(image.Protect(error)) << error;
  // Writable exactly where the section asks to be (whether code pages show as executable in
  // the memory map depends on how the process runs, so only reading and writing are checked).
  for (const auto& section : layout.sections) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(image.Base()) + section.virtualAddress;
    std::string flags;
    char line[512];
    FILE* maps = std::fopen("/proc/self/maps", "r");
    while (std::fgets(line, sizeof line, maps)) {
      unsigned long long start = 0, end = 0;
      char found[5] = {};
      if (std::sscanf(line, "%llx-%llx %4s", &start, &end, found) == 3 && at >= start && at < end) flags = found;
    }
    std::fclose(maps);
    const bool writable = (section.characteristics & velmor::host::kSectionWrite) != 0;
    EXPECT_EQ(flags.substr(0, 2), writable ? "rw" : "r-") << section.name;
  }
}

// Every import of the shipped DLL, and of the fixture all but the one it lacks on purpose,
// has a platform function to bind to.
TEST(PeImage, EveryImportOfTheShippedDllIsProvided) {
  struct Case {
    std::string path;
    std::vector<std::string> expectedMissing;
  };
  std::vector<Case> cases = {{VELMOR_EDGE_MODULE, {"KERNEL32.dll!Beep"}}};
  if (std::string dll = NativeDll(); !dll.empty()) cases.push_back({dll, {}});
  for (const Case& c : cases) {
    velmor::host::ModuleImage image;
    ASSERT_EQ(velmor::host::ReadModuleFile(c.path.c_str(), image).code, DWORD{ERROR_SUCCESS}) << c.path;
    std::vector<std::string> missing;
    for (const auto& imported : image.imports)
      for (const auto& function : imported.functions)
        if (velmor::host::FindPlatformExport(imported.dll, function) == nullptr)
          missing.push_back(imported.dll + "!" + function);
    EXPECT_EQ(missing, c.expectedMissing) << c.path;
  }
  // DLL names without regard to case, with or without the extension.
  EXPECT_EQ(velmor::host::FindPlatformExport("kernel32", "GetLastError"),
            velmor::host::FindPlatformExport("KERNEL32.DLL", "GetLastError"));
  EXPECT_EQ(velmor::host::FindPlatformExport("user32.dll", "GetLastError"), nullptr);
}

// Damaged or foreign images, and images Windows would not map, are refused with
// ERROR_BAD_EXE_FORMAT and say what is wrong; made-up tables some cases point at go to the
// spare bytes Locate finds.
TEST(PeImage, DamagedImagesAreRefused) {
  const std::vector<uint8_t> intact = ReadByteVector(VELMOR_EDGE_MODULE);
  const Headers at = Locate(intact);
  const uint32_t imageSize = U32(intact, at.optional + 56);

  using Mutation = void (*)(std::vector<uint8_t>&, const Headers&, uint32_t);
  // Each refusal names the structure at fault and where it lies: a file offset for the
  // headers, an RVA for what is read from the mapped image.
  using Where = std::string (*)(const Headers&);
  struct Case {
    const char* what;
    Mutation mutate;
    Where where;
    const char* problem;
  } cases[] = {
      {"foreign machine", [](auto& b, auto& h, uint32_t) { PutU16(b, h.coff, kPe32Plus ? 0x014C : 0x8664); },
       [](const Headers& h) { return "PE header at " + Hex(h.coff - 4); },
       kPe32Plus ? "machine 0x014C, not an x64 image" : "machine 0x8664, not a 32-bit x86 image"},
      {"foreign machine's optional header",
       [](auto& b, auto& h, uint32_t) { PutU16(b, h.optional, kPe32Plus ? 0x10B : 0x20B); }, nullptr,
       "optional header"},
      {"truncated headers", [](auto& b, auto& h, uint32_t) { b.resize(h.optional + 40); },
       [](const Headers& h) { return "optional header at " + Hex(h.optional); }, "runs past the end of the file"},
      {"not a DLL", [](auto& b, auto& h, uint32_t) { b[h.coff + 19] &= ~0x20; },
       [](const Headers& h) { return "PE header at " + Hex(h.coff - 4); }, "not a DLL"},
      {"absurd image size", [](auto& b, auto& h, uint32_t) { PutU32(b, h.optional + 56, 0xFFFFF000); },
       [](const Headers& h) { return "optional header at " + Hex(h.optional); }, "image size 0xFFFFF000"},
      {"section outside the file", [](auto& b, auto& h, uint32_t) { PutU32(b, h.sections + 20, 0x7FFFFF00); },
       [](const Headers& h) { return "section header at " + Hex(h.sections); }, "outside the file"},
      {"section outside the image", [](auto& b, auto& h, uint32_t size) { PutU32(b, h.sections + 40 + 12, size); },
       [](const Headers& h) { return "section header at " + Hex(h.sections + 40); }, "outside the image"},
      {"overlapping sections", [](auto& b, auto& h, uint32_t) { PutU32(b, h.sections + 40 + 12, U32(b, h.sections + 12)); },
       [](const Headers& h) { return "section header at " + Hex(h.sections + 40); }, "overlapping"},
      {"directory outside the image", [](auto& b, auto& h, uint32_t size) { PutU32(b, h.Directory(1), size - 4); },
       [](const Headers& h) { return "data directory at " + Hex(h.Directory(1)); }, "outside the image"},
      {"relocation of the other bitness's kind",
       [](auto& b, auto& h, uint32_t) {
         const uint32_t table = h.spareRva;
         PutU32(b, h.Directory(5), table);
         PutU32(b, h.Directory(5) + 4, 12);
         PutU32(b, h.Spare(table), 0x1000);
         PutU32(b, h.Spare(table) + 4, 12);
         PutU16(b, h.Spare(table) + 8, kPe32Plus ? 0x3000 : 0xA000);  // HIGHLOW in PE32+, DIR64 in PE32
       },
       [](const Headers& h) { return "relocation entry at RVA " + Hex(h.spareRva + 8); }, "kind"},
      {"relocation outside the image",
       [](auto& b, auto& h, uint32_t size) {
         const uint32_t table = h.spareRva;
         PutU32(b, h.Directory(5), table);
         PutU32(b, h.Directory(5) + 4, 12);
         PutU32(b, h.Spare(table), size - 0x1000);
         PutU32(b, h.Spare(table) + 4, 12);
         PutU16(b, h.Spare(table) + 8, kPe32Plus ? 0xAFFE : 0x3FFE);
       },
       [](const Headers& h) { return "relocation entry at RVA " + Hex(h.spareRva + 8); }, "relocation outside"},
      {"relocation block of size zero",
       [](auto& b, auto& h, uint32_t) {
         const uint32_t table = h.spareRva;
         PutU32(b, h.Directory(5), table);
         PutU32(b, h.Directory(5) + 4, 12);
         PutU32(b, h.Spare(table), 0x1000);
         PutU32(b, h.Spare(table) + 4, 0);
       },
       [](const Headers& h) { return "relocation block at RVA " + Hex(h.spareRva); }, "impossible size"},
      {"imported DLL name outside the image",
       [](auto& b, auto& h, uint32_t) {
         const uint32_t table = h.spareRva;
         PutU32(b, h.Directory(1), table);
         std::memset(b.data() + h.Spare(table), 0, 0x80);
         PutU32(b, h.Spare(table) + 12, 0x7FFFFFF0);
         PutU32(b, h.Spare(table) + 16, table + 0x40);
       },
       [](const Headers&) { return std::string("imported DLL name at RVA 0x7FFFFFF0"); }, "past the end of the image"},
      {"import slots outside the image",
       [](auto& b, auto& h, uint32_t) {
         const uint32_t table = h.spareRva;
         PutU32(b, h.Directory(1), table);
         std::memset(b.data() + h.Spare(table), 0, 0x80);
         PutU32(b, h.Spare(table) + 12, table + 0x40);
         std::memcpy(b.data() + h.Spare(table) + 0x40, "x.dll", 6);
         PutU32(b, h.Spare(table) + 16, 0xFFFFFF00);
       },
       [](const Headers&) { return std::string("import address table at RVA 0xFFFFFF00"); }, "past the end of the image"},
      {"TLS callbacks outside the image",
       [](auto& b, auto& h, uint32_t) {
         const uint32_t table = h.spareRva;
         PutU32(b, h.Directory(9), table);
         PutU32(b, h.Directory(9) + 4, kPe32Plus ? 40 : 24);
         std::memset(b.data() + h.Spare(table), 0, kPe32Plus ? 40 : 24);
         PutU32(b, h.Spare(table) + (kPe32Plus ? 24 : 12), 0x10);  // an address far below the image
       },
       [](const Headers& h) { return "TLS directory at RVA " + Hex(h.spareRva); }, "callbacks outside the image"},
      // Images Windows would not map.
      {"image base 0", [](auto& b, auto& h, uint32_t) { PutBase(b, h, 0); },
       [](const Headers& h) { return "optional header at " + Hex(h.optional); }, "image base 0"},
      {"image past the end of the address space",
       [](auto& b, auto& h, uint32_t) { PutBase(b, h, kPe32Plus ? 0x7FFFFFFF0000 : 0xFFFF0000); },
       [](const Headers& h) { return "optional header at " + Hex(h.optional); },
       kPe32Plus ? "runs past the 64-bit address space" : "runs past the 32-bit address space"},
      {"import directory inside the headers", [](auto& b, auto& h, uint32_t) { PutU32(b, h.Directory(1), 0x100); },
       [](const Headers& h) { return "data directory at " + Hex(h.Directory(1)); }, "number 1 lies inside the headers"},
      {"entry point inside the headers", [](auto& b, auto& h, uint32_t) { PutU32(b, h.optional + 16, 0x40); },
       [](const Headers& h) { return "optional header at " + Hex(h.optional); }, "entry point 0x40 lies in no section"},
  };
  ScratchFolder scratch;
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = intact;
    c.mutate(bytes, at, imageSize);
    const std::string path = scratch / "damaged.dll";
    WriteBytes(path, bytes);
    std::unique_ptr<velmor::host::PeModule> module;
    const velmor::host::ModuleResult loaded = velmor::host::PeModule::Load(bytes, path, module);
    EXPECT_EQ(loaded.code, DWORD{ERROR_BAD_EXE_FORMAT}) << c.what;
    const std::string& problem = loaded.error;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    if (c.where != nullptr) {
      EXPECT_EQ(problem.rfind(c.where(at) + ": ", 0), 0u) << c.what << ": " << problem;
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(path.c_str()), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT)) << c.what;
  }
}

// A process cannot run a DLL of the other bitness: loading it fails cleanly, saying which
// machine it is for, with nothing left mapped where the image wanted to be.
TEST(PeImage, TheOtherBitnessIsRefused) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(VELMOR_FOREIGN_EDGE_MODULE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_NE(velmor::host::LastFailureText().find(kPe32Plus ? "machine 0x014C, not an x64 image"
                                                           : "machine 0x8664, not a 32-bit x86 image"),
            std::string::npos)
      << velmor::host::LastFailureText();
  const PeHeaders layout = HeadersOf(ReadByteVector(VELMOR_FOREIGN_EDGE_MODULE));
  if (layout.imageBase > UINTPTR_MAX) return;
  const auto wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(layout.imageBase));
  void* probe = mmap(wanted, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(probe, wanted) << "image left mapped";
  if (probe != MAP_FAILED) munmap(probe, 4096);
}

}  // namespace
}  // namespace velmor::test
