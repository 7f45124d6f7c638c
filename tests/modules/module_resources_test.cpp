// The resources that the module carries, read back the way the server reads them
// (LoadLibraryExA as data, FindResourceA, LoadResource, SizeofResource), from the host
// module and from the cross-built DLL.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/modules/resource_reader.h"
#include "platform/platform.h"
#include "tests/modules/module_files.h"

namespace velmor::test {
namespace {

// label names the test instance; path is empty when BuiltDll found no built file.
struct ModuleFile {
  const char* label;
  std::string path;
};

// The host module's path comes straight from its macro, while each DLL's path may be empty when
// that DLL has not been built.
std::vector<ModuleFile> ModuleFiles() {
  return {{"HostModule", VELMOR_HOST_MODULE}, {"Win32Dll", Win32Dll()}, {"Win64Dll", Win64Dll()}};
}

class ModuleResources : public testing::TestWithParam<ModuleFile> {
 protected:
  void SetUp() override {
    // An unbuilt DLL skips its instance instead of failing it.
    if (GetParam().path.empty()) GTEST_SKIP() << GetParam().label << " has not been built";
    // Loaded as a data file, the way the server reads resources.
    module_ = LoadLibraryExA(GetParam().path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // Skipped instances never set module_, so only a loaded module is freed.
    if (module_) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
  }

  // Finds, loads and locks the resource, then copies SizeofResource bytes; a miss records a
  // failure and returns an empty vector, so the caller's comparisons fail instead of reading from
  // null.
  std::vector<uint8_t> Bytes(LPCSTR name, LPCSTR type) {
    HRSRC found = FindResourceA(module_, name, type);
    if (found == nullptr) {
      ADD_FAILURE() << "not found, error " << GetLastError();
      return {};
    }
    HGLOBAL loaded = LoadResource(module_, found);
    EXPECT_NE(loaded, nullptr);
    const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    return std::vector<uint8_t>(data, data + SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

TEST_P(ModuleResources, SixResourcesWithTheirSizesUnderOneLanguage) {
  velmor::host::ModuleImage image;
  // The file is parsed directly rather than through the loader, which exposes every entry with its
  // language.
  ASSERT_EQ(velmor::host::ReadModuleFile(GetParam().path.c_str(), image).code, DWORD{ERROR_SUCCESS});
  // The type library's size comes from the compiled file rather than from a fixed number.
  const size_t typelibSize = ReadByteVector(VELMOR_TLB_FILE).size();
  struct Expected {
    std::string type;
    std::string name;
    size_t size;
  } expected[] = {{"REGISTRY", "103", 852}, {"TYPELIB", "1", typelibSize}, {"2", "101", 232}, {"23", "102", 294}, {"6", "7", 60}, {"16", "1", 908}};
  // Exactly six entries, each matched once below, so the file holds neither extra entries nor
  // duplicates.
  ASSERT_EQ(image.resources.size(), std::size(expected));
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.type + " " + want.name);
    int matches = 0;
    for (const auto& entry : image.resources) {
      if (entry.type.ToString() != want.type || entry.name.ToString() != want.name) continue;
      ++matches;
      EXPECT_EQ(entry.size, want.size);
      // Every entry is in language 0x0409, the same language the version's translation names.
      EXPECT_EQ(entry.language, 0x0409);
    }
    EXPECT_EQ(matches, 1);
  }
}

TEST_P(ModuleResources, ScriptIsTheRegistrationScriptByteForByte) {
  const std::vector<uint8_t> script = Bytes(MAKEINTRESOURCEA(103), "REGISTRY");
  // The embedded script must equal the source .rgs file and end in CRLF, so any line-ending
  // conversion in the build would show here.
  EXPECT_EQ(script, ReadByteVector(VELMOR_SOURCE_DIR "/resources/Torvane_VELMOR.rgs"));
  ASSERT_GE(script.size(), 2u);
  EXPECT_EQ(script[script.size() - 2], '\r');
  EXPECT_EQ(script.back(), '\n');
}

TEST_P(ModuleResources, TypeLibraryIsTheCompiledOne) {
  // Each build compiles its own type library: the one beside the module's build.
  std::filesystem::path tlb = std::filesystem::path(GetParam().path).parent_path() /
                              "automation" / "Torvane_VELMOR.tlb";
  // When no library was compiled beside the module's build, the shared compiled file is the
  // reference.
  if (!std::filesystem::exists(tlb)) tlb = VELMOR_TLB_FILE;
  EXPECT_EQ(Bytes(MAKEINTRESOURCEA(1), "TYPELIB"), ReadByteVector(tlb.string()));
}

// Types and names given as ids, as "#<id>" strings, and as names in any letter case.
TEST_P(ModuleResources, LookupByIdNumberStringAndNameInAnyCase) {
  struct Case {
    LPCSTR name;
    LPCSTR type;
    DWORD size;
  } cases[] = {
      {MAKEINTRESOURCEA(103), "REGISTRY", 852},
      {MAKEINTRESOURCEA(103), "registry", 852},
      {"#103", "Registry", 852},
      {MAKEINTRESOURCEA(101), RT_BITMAP, 232},
      {"#101", "#2", 232},
      {MAKEINTRESOURCEA(102), RT_HTML, 294},
      {MAKEINTRESOURCEA(7), RT_STRING, 60},
      {MAKEINTRESOURCEA(1), RT_VERSION, 908},
  };
  for (const Case& c : cases) {
    HRSRC found = FindResourceA(module_, c.name, c.type);
    ASSERT_NE(found, nullptr) << GetLastError();
    EXPECT_EQ(SizeofResource(module_, found), c.size);
  }
}

TEST_P(ModuleResources, MissingTypeOrNameIsReportedAsSuch) {
  struct Case {
    LPCSTR name;
    LPCSTR type;
    DWORD error;
  } cases[] = {
      {MAKEINTRESOURCEA(103), "REGISTRIES", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEA(103), RT_RCDATA, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEA(104), "REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      // The script is filed under an integer id, not under the name "103".
      {"103", "REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEA(8), RT_STRING, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceA(module_, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_P(ModuleResources, BitmapHeaderAndStandardPalette) {
  const std::vector<uint8_t> bitmap = Bytes(MAKEINTRESOURCEA(101), RT_BITMAP);
  ASSERT_EQ(bitmap.size(), 232u);
  // Reads a little-endian 32-bit value at the given offset.
  auto u32 = [&](size_t at) {
    return uint32_t{bitmap[at]} | uint32_t{bitmap[at + 1]} << 8 | uint32_t{bitmap[at + 2]} << 16 |
           uint32_t{bitmap[at + 3]} << 24;
  };
  // BITMAPINFOHEADER: a 40-byte header, 16 by 16 pixels, one plane, 4 bits per pixel, no
  // compression, and 128 bytes of pixels, which is 16 rows of 16 four-bit pixels, or 8 bytes each.
  EXPECT_EQ(u32(0), 40u);
  EXPECT_EQ(u32(4), 16u);
  EXPECT_EQ(u32(8), 16u);
  EXPECT_EQ(bitmap[12] | bitmap[13] << 8, 1);
  EXPECT_EQ(bitmap[14] | bitmap[15] << 8, 4);
  EXPECT_EQ(u32(16), 0u);
  EXPECT_EQ(u32(20), 128u);
  const uint32_t palette[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  // The 16 palette entries follow the 40-byte header, taking 64 bytes, so 40 + 64 + 128 gives the
  // 232 bytes of the resource.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(u32(40 + 4 * i), palette[i]) << "colour " << i;
}

TEST_P(ModuleResources, StringBlockHoldsOnlyString100) {
  const std::vector<uint8_t> block = Bytes(MAKEINTRESOURCEA(7), RT_STRING);
  // Sixteen counted UTF-16 strings for ids 96 to 111.
  std::vector<std::u16string> strings;
  // Each string is a 16-bit length followed by that many UTF-16 units; both loops stop when fewer
  // than two bytes remain, so a short block yields fewer strings instead of an overread.
  for (size_t at = 0; at + 2 <= block.size();) {
    const size_t length = block[at] | block[at + 1] << 8;
    at += 2;
    std::u16string text;
    for (size_t i = 0; i < length && at + 2 <= block.size(); ++i, at += 2)
      text.push_back(static_cast<char16_t>(block[at] | block[at + 1] << 8));
    strings.push_back(text);
  }
  // Block 7 covers ids 96 to 111, since (7 - 1) * 16 = 96, so index 4 is id 100 and every other
  // string must be empty.
  ASSERT_EQ(strings.size(), 16u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(strings[i], i == 4 ? u"Torvane_VELMOR" : u"") << "id " << 96 + i;
}

TEST_P(ModuleResources, VersionInformation) {
  velmor::host::VersionInfo info;
  std::string error;
  ASSERT_TRUE(velmor::host::ParseVersionInfo(Bytes(MAKEINTRESOURCEA(1), RT_VERSION), 0, info, error)) << error;
  EXPECT_EQ(info.structVersion, 0x00010000u);
  // "2, 1, 0, 2" packs as 0x0002 and 0x0001 in the high word, then 0x0000 and 0x0002 in the low
  // word.
  EXPECT_EQ(info.fileVersionMS, 0x00020001u);
  EXPECT_EQ(info.fileVersionLS, 0x00000002u);
  EXPECT_EQ(info.productVersionMS, 0x00020001u);
  EXPECT_EQ(info.productVersionLS, 0x00000002u);
  EXPECT_EQ(info.fileFlagsMask, 0x3Fu);
  EXPECT_EQ(info.fileFlags, 0u);
  EXPECT_EQ(info.fileOS, 0x4u);
  EXPECT_EQ(info.fileType, 0x2u);
  EXPECT_EQ(info.fileSubtype, 0u);
  EXPECT_EQ(info.fileDateMS | info.fileDateLS, 0u);
  // The key is the translation's language and code page in hex, 0409 and 04b0, matching the single
  // translation checked at the end.
  EXPECT_EQ(info.stringTableKey, u"040904b0");
  const std::pair<std::u16string, std::u16string> expected[] = {
      {u"Comments", u""},
      {u"CompanyName", u""},
      {u"FileDescription", u"Torvane_VELMOR Module"},
      {u"FileVersion", u"2, 1, 0, 2"},
      {u"InternalName", u"Torvane_VELMOR"},
      {u"LegalCopyright", u"Copyright 2026"},
      {u"LegalTrademarks", u""},
      {u"OLESelfRegister", u""},
      {u"OriginalFilename", u"Torvane_VELMOR.DLL"},
      {u"PrivateBuild", u""},
      {u"ProductName", u"Torvane_VELMOR Module"},
      {u"ProductVersion", u"2, 1, 0, 2"},
      {u"SpecialBuild", u""},
  };
  // Strings are compared in order, so order in the resource matters as well as content.
  ASSERT_EQ(info.strings.size(), std::size(expected));
  for (size_t i = 0; i < info.strings.size(); ++i) {
    EXPECT_EQ(info.strings[i].key, expected[i].first);
    EXPECT_EQ(info.strings[i].value, expected[i].second);
    // Empty values are stored without a terminator; others count theirs.
    const size_t stored = expected[i].second.empty() ? 0 : expected[i].second.size() + 1;
    EXPECT_EQ(info.strings[i].valueLength, stored) << velmor::host::Utf8FromUtf16(expected[i].first);
  }
  ASSERT_EQ(info.translations.size(), 1u);
  EXPECT_EQ(info.translations[0], std::make_pair(WORD{0x0409}, WORD{0x04B0}));
}

TEST_P(ModuleResources, PageHasElevenCrLfLines) {
  const std::vector<uint8_t> page = Bytes(MAKEINTRESOURCEA(102), RT_HTML);
  EXPECT_EQ(page, ReadByteVector(VELMOR_SOURCE_DIR "/resources/Torvane_VELMOR.htm"));
  const std::string text(page.begin(), page.end());
  size_t lines = 0;
  // Counts CRLF pairs, each time resuming past the two characters it found.
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 11u);
  // The first '\n' must follow the first '\r' directly, so no bare LF comes before the first CRLF.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
}

// An empty prefix is passed, and each instance is named by its label.
INSTANTIATE_TEST_SUITE_P(, ModuleResources, testing::ValuesIn(ModuleFiles()),
                         [](const auto& info) { return std::string(info.param.label); });

// The host module and the DLL of the same bitness carry the same library.
TEST(ModuleResourcesAcrossBuilds, TypeLibraryIsTheSameInTheDllAndTheHostModule) {
  const std::string dll = NativeDll();
  if (dll.empty()) GTEST_SKIP() << "the DLL of this bitness has not been built";
  velmor::host::ModuleImage host, windows;
  ASSERT_EQ(velmor::host::ReadModuleFile(VELMOR_HOST_MODULE, host).code, DWORD{ERROR_SUCCESS});
  ASSERT_EQ(velmor::host::ReadModuleFile(dll.c_str(), windows).code, DWORD{ERROR_SUCCESS});
  // Returns the bytes of the TYPELIB resource named 1, or an empty vector when the image has none.
  auto typelib = [](const velmor::host::ModuleImage& image) {
    for (const auto& entry : image.resources)
      if (entry.type.ToString() == "TYPELIB" && entry.name.ToString() == "1") {
        auto data = image.Data(entry);
        return std::vector<uint8_t>(data.begin(), data.end());
      }
    return std::vector<uint8_t>();
  };
  // The host's library must not be empty, so that the equality below cannot pass on two empty
  // results.
  EXPECT_FALSE(typelib(host).empty());
  EXPECT_EQ(typelib(host), typelib(windows));
}

// Each DLL's machine, name and exports, and imports from kernel32 among others.
TEST(ModuleResourcesAcrossBuilds, DllExportsAndImports) {
  const struct {
    std::string dll;
    WORD machine;
  } builds[] = {{Win32Dll(), 0x14C}, {Win64Dll(), 0x8664}};  // i386, AMD64
  for (const auto& build : builds) {
    // An unbuilt DLL is passed over instead of failing the test.
    if (build.dll.empty()) continue;
    SCOPED_TRACE(build.dll);
    velmor::host::ModuleImage image;
    ASSERT_EQ(velmor::host::ReadModuleFile(build.dll.c_str(), image).code, DWORD{ERROR_SUCCESS});
    EXPECT_EQ(image.machine, build.machine);
    EXPECT_EQ(image.exportName, "Torvane_VELMOR.DLL");
    std::vector<std::pair<std::string, int>> exports;
    for (const auto& exported : image.exports) exports.emplace_back(exported.name, exported.ordinal);
    // Names and ordinals are compared as one ordered list, so the export order counts as well.
    const std::vector<std::pair<std::string, int>> expected = {{"DllCanUnloadNow", 1},
                                                               {"DllGetClassObject", 2},
                                                               {"DllRegisterServer", 3},
                                                               {"DllUnregisterServer", 4}};
    EXPECT_EQ(exports, expected);
    bool importsKernel = false;
    for (const auto& imported : image.imports) {
      // Either letter case of kernel32's name counts, and every imported DLL must list at least
      // one function.
      if (imported.dll == "KERNEL32.dll" || imported.dll == "kernel32.dll") importsKernel = true;
      EXPECT_FALSE(imported.functions.empty()) << imported.dll;
    }
    EXPECT_TRUE(importsKernel);
  }
}

}  // namespace
}  // namespace velmor::test
