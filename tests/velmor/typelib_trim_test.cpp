// The build's library step (automation/trim_typelib.py): the library we ship holds what
// widl's holds, less widl's banner. Checked over the server's own library and over one that
// uses every construct widl compiles (typelib_rich.idl): through our reader, through
// `velmor typelib` as IDL and as JSON, and through an outside reader, genidl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/command_runner.h"
#include "tools/common/com_helpers.h"
#include "tools/typelib/typelib_model.h"

namespace velmor::test {
namespace {

const char* const kBanner = "{DE77BA65-517C-11D1-A2DA-0000F8773CE9}";

struct Step {
  std::string widl;  // what widl wrote
  std::string trimmed;
};

std::vector<Step> Steps() {
  auto widlOf = [](std::string tlb) { return tlb.substr(0, tlb.size() - 4) + ".widl.tlb"; };
  return {{widlOf(VELMOR_TLB_FILE), VELMOR_TLB_FILE}, {widlOf(VELMOR_RICH_TLB_FILE), VELMOR_RICH_TLB_FILE}};
}

CommandResult Velmor(const ScratchFolder& home, const std::vector<std::string>& args) {
  return RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, args));
}

// The library's own custom data, as our reader gives it (ITypeLib2), as "{GUID} value" lines.
std::vector<std::string> LibraryCustomData(const std::string& path) {
  std::vector<std::string> items;
  std::basic_string<OLECHAR> wide;
  EXPECT_TRUE(tools::Utf8ToWide(path, wide));
  tools::ComPtr<ITypeLib> library;
  EXPECT_EQ(S_OK, LoadTypeLib(wide.c_str(), library.Out())) << path;
  tools::LibraryModel model;
  std::string error;
  if (!library || FAILED(tools::ReadLibraryModel(library.Get(), model, error))) return {"unreadable: " + error};
  for (const tools::CustomItem& item : model.custom)
    items.push_back(tools::GuidText(item.guid) + " " + tools::VarTypeName(item.value.vt) + " " + item.value.text);
  return items;
}

// `json` without the custom-data item whose GUID is `guid` (and the comma that set it apart).
std::string WithoutCustomItem(std::string json, const std::string& guid) {
  const size_t start = json.find("{\"guid\":\"" + guid + "\"");
  if (start == std::string::npos) return json;
  const size_t end = json.find("}}", start) + 2;
  if (json[end] == ',')
    json.erase(start, end + 1 - start);
  else if (json[start - 1] == ',')
    json.erase(start - 1, end - start + 1);
  else
    json.erase(start, end - start);
  return json;
}

TEST(LibraryStep, TakesOutTheBannerAndNothingElseOfTheLibrarysCustomData) {
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.trimmed);
    std::vector<std::string> widl = LibraryCustomData(step.widl), trimmed = LibraryCustomData(step.trimmed);
    std::vector<std::string> expected;
    size_t banners = 0;
    for (const std::string& item : widl) {
      if (item.starts_with(kBanner))
        ++banners;
      else
        expected.push_back(item);
    }
    EXPECT_EQ(1u, banners);
    EXPECT_EQ(expected, trimmed);
  }
}

// Everything velmor shows of a library, as IDL and as JSON, is the same for both, apart from
// the banner (the JSON lists every custom-data item; the IDL leaves out the compiler's own).
TEST(LibraryStep, VelmorTypelibReadsTheSameApartFromTheBanner) {
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.trimmed);
    ScratchFolder home;
    CommandResult widlIdl = Velmor(home, {"typelib", step.widl}), trimmedIdl = Velmor(home, {"typelib", step.trimmed});
    ASSERT_EQ(0, widlIdl.exit) << widlIdl.err;
    ASSERT_EQ(0, trimmedIdl.exit) << trimmedIdl.err;
    auto body = [](const std::string& idl) { return idl.substr(idl.find('\n')); };  // the first line names the file
    EXPECT_EQ(body(widlIdl.out), body(trimmedIdl.out));

    CommandResult widlJson = Velmor(home, {"typelib", "--json", step.widl});
    CommandResult trimmedJson = Velmor(home, {"typelib", "--json", step.trimmed});
    ASSERT_EQ(0, widlJson.exit) << widlJson.err;
    ASSERT_EQ(0, trimmedJson.exit) << trimmedJson.err;
    EXPECT_NE(std::string::npos, widlJson.out.find(kBanner));
    EXPECT_EQ(std::string::npos, trimmedJson.out.find(kBanner));
    EXPECT_EQ(WithoutCustomItem(widlJson.out, kBanner), trimmedJson.out);
  }
}

// genidl reads type libraries from a PE image's TYPELIB resources: each library goes into a
// DLL of the same name in a folder of its own, and the two dumps are compared.
std::string GenidlDump(const ScratchFolder& home, const std::string& folder, const std::string& tlb) {
  const std::string dir = home / folder;
  const std::string line = "mkdir -p " + ShellQuote(dir) + " && cd " + ShellQuote(dir) + " && cp " + ShellQuote(tlb) +
                           " library.tlb && echo '1 TYPELIB \"library.tlb\"' > library.rc && " +
                           ShellQuote(VELMOR_WINDRES) + " -O coff -i library.rc -o library.o && " +
                           ShellQuote(VELMOR_MINGW_LD) + " -shared -e 0 -o library.dll library.o && " +
                           ShellQuote(VELMOR_GENIDL) + " library.dll > genidl.txt 2>&1";
  int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadBytes(dir + "/genidl.txt");
  return ReadBytes(dir + "/library.idl");
}

TEST(LibraryStep, GenidlDumpsBothLibrariesToTheSameIdl) {
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.trimmed);
    ScratchFolder home;
    std::string widl = GenidlDump(home, "widl", step.widl), trimmed = GenidlDump(home, "trimmed", step.trimmed);
    EXPECT_NE(std::string::npos, trimmed.find("coclass")) << trimmed;
    EXPECT_EQ(widl, trimmed);
  }
}

// The GUID table is also a hash: every GUID entry hangs on exactly one bucket's chain, the
// banner's too until it is cut, and no chain leads to a place where no entry starts.
TEST(LibraryStep, EveryGuidStaysOnExactlyOneHashChain) {
  auto i32 = [](const std::string& bytes, size_t at) {
    int32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  for (const Step& step : Steps()) {
    for (const std::string& path : {step.widl, step.trimmed}) {
      SCOPED_TRACE(path);
      const std::string bytes = ReadBytes(path);
      ASSERT_EQ(0, bytes.compare(0, 4, "MSFT"));
      const size_t directory = 0x54 + ((i32(bytes, 0x14) & 0x100) ? 4 : 0) + 4 * size_t(i32(bytes, 0x20));
      const int32_t hashAt = i32(bytes, directory + 16 * 4), hashLength = i32(bytes, directory + 16 * 4 + 4);
      const int32_t guidAt = i32(bytes, directory + 16 * 5), guidLength = i32(bytes, directory + 16 * 5 + 4);
      std::map<int32_t, int> reached;
      for (int32_t bucket = 0; bucket < hashLength; bucket += 4) {
        int limit = guidLength / 24 + 1;
        for (int32_t entry = i32(bytes, size_t(hashAt + bucket)); entry != -1 && limit-- > 0;
             entry = i32(bytes, size_t(guidAt + entry + 20))) {
          ASSERT_TRUE(entry >= 0 && entry % 24 == 0 && entry < guidLength) << "bucket " << bucket / 4;
          ++reached[entry];
        }
      }
      for (int32_t entry = 0; entry < guidLength; entry += 24) EXPECT_EQ(1, reached[entry]) << "GUID entry " << entry;
    }
  }
}

// A file the step does not know the shape of stops the build with a line that says why.
TEST(LibraryStep, RefusesWhatIsNotAWholeTypeLibrary) {
  const std::string widl = ReadBytes(Steps()[1].widl);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not a type library", "MZ this is something else"},
      {"cut short in the segment directory", widl.substr(0, 0x80)},
      {"cut short in the member blocks", widl.substr(0, widl.size() - 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder home;
    WriteBytes(home / "in.tlb", c.bytes);
    const std::string line = ShellQuote(VELMOR_PYTHON) + " " + ShellQuote(VELMOR_IDL_DIR "/trim_typelib.py") + " " +
                             ShellQuote(home / "in.tlb") + " " + ShellQuote(home / "out.tlb");
    CommandResult result = RunInHome(home, line);
    EXPECT_EQ(1, result.exit);
    EXPECT_TRUE(result.err.starts_with("trim_typelib: ")) << result.err;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    EXPECT_FALSE(std::filesystem::exists(home / "out.tlb"));
  }
}

}  // namespace
}  // namespace velmor::test
