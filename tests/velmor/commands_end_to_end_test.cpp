// The velmor commands end to end, as a user runs them: registration into a hive (read back
// by hivexget, an outside reader), creation by ProgID and CLSID, the readers of type
// libraries and resources, and the demo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bitness.h"
#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

using Result = CommandResult;

const std::string kClsid = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";
const std::string kClassKey = "HKEY_CLASSES_ROOT\\CLSID\\" + kClsid;

int Lines(const std::string& text) {
  int count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A user's home in a scratch folder; the default hive lies in it too.
class Commands : public ::testing::Test {
 protected:
  std::string Hive() const { return home / "data/velmor/registry.hiv"; }

  Result RunProgram(const std::string& program, const std::vector<std::string>& args) const {
    return RunInHome(home, HomeCommandLine(home, program, args));
  }
  Result Run(const std::vector<std::string>& args) const { return RunProgram(VELMOR_COMMAND, args); }

  // The default value of a key in the hive as hivexget reads it; exit status != 0 when the
  // key is missing.
  Result HiveDefault(const std::string& key) const { return RunProgram("hivexget", {Hive(), key, "@"}); }

  ScratchFolder home;
};

TEST_F(Commands, RegisterCreateUnregister) {
  Result registered = Run({"register"});
  ASSERT_EQ(0, registered.exit) << registered.err;
  EXPECT_TRUE(Contains(registered.out, "DllRegisterServer: 0x00000000 S_OK")) << registered.out;
  EXPECT_TRUE(Contains(registered.out, "+ HKEY_CLASSES_ROOT\\Torvane_VELMOR.NIVO_VELMOR.1\n"));
  EXPECT_TRUE(Contains(registered.out, "+ " + kClassKey + "\\InprocServer32: ThreadingModel = \"Apartment\""));

  // The hive on disk, read by a reader that is not ours: rows of the class's script and the
  // type library's registration.
  const std::string module = std::filesystem::path(VELMOR_COMMAND).parent_path() / "Torvane_VELMOR.so";
  const struct {
    std::string key;
    std::string value;
  } rows[] = {
      {kClassKey + "\\InprocServer32", module},
      {kClassKey + "\\ToolboxBitmap32", module + ", 101"},
      {kClassKey + "\\MiscStatus\\1", "131473"},
      {"HKEY_CLASSES_ROOT\\Torvane_VELMOR.NIVO_VELMOR\\CurVer", "Torvane_VELMOR.NIVO_VELMOR.1"},
      {"HKEY_CLASSES_ROOT\\TypeLib\\{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\\1.0\\0\\" + std::string(kOwnTypeLibKind),
       module},
  };
  for (const auto& row : rows) {
    Result read = HiveDefault(row.key);
    EXPECT_EQ(0, read.exit) << row.key << ": " << read.err;
    EXPECT_EQ(row.value + "\n", read.out) << row.key;
  }

  for (const std::string& target :
       std::vector<std::string>{"Torvane_VELMOR.NIVO_VELMOR", "Torvane_VELMOR.NIVO_VELMOR.1", kClsid}) {
    SCOPED_TRACE(target);
    Result created = Run({"create", target});
    ASSERT_EQ(0, created.exit) << created.err << created.out;
    EXPECT_EQ("", created.err);
    for (const char* line : {"QueryInterface: IUnknown yes, IDispatch yes, INIVO_VELMOR yes\n",
                             "GetTypeInfoCount: 0x00000000 S_OK, count 1\n",
                             "type information: INIVO_VELMOR, TKIND_DISPATCH",
                             "flags FDUAL | FOLEAUTOMATION | FDISPATCHABLE, 7 functions",
                             "count written: 1\n", "DllCanUnloadNow: 0x00000000 S_OK\n"})
      EXPECT_TRUE(Contains(created.out, line)) << line << "\n"
                                               << created.out;
    // Without names, every inherited member of the dispatch description is mapped.
    for (const char* member : {"QueryInterface       0x60000000", "AddRef               0x60000001",
                               "Release              0x60000002", "GetTypeInfoCount     0x60010000",
                               "GetTypeInfo          0x60010001", "GetIDsOfNames        0x60010002",
                               "Invoke               0x60010003"})
      EXPECT_TRUE(Contains(created.out, member)) << member << "\n"
                                                 << created.out;
  }

  // Names given: only those are mapped, and an unknown one fails the command, with nothing
  // on standard output.
  Result named = Run({"create", kClsid, "Invoke"});
  EXPECT_EQ(0, named.exit) << named.err;
  EXPECT_TRUE(Contains(named.out, "Invoke               0x60010003"));
  EXPECT_FALSE(Contains(named.out, "AddRef"));
  named = Run({"create", kClsid, "Invoke", "NoSuchMember"});
  EXPECT_EQ(1, named.exit);
  EXPECT_EQ("", named.out);
  EXPECT_EQ("velmor create: GetIDsOfNames(Invoke, NoSuchMember) of " + kClsid +
                ": 0x80020006 DISP_E_UNKNOWNNAME\n",
            named.err);

  Result unregistered = Run({"unregister"});
  ASSERT_EQ(0, unregistered.exit) << unregistered.err;
  EXPECT_TRUE(Contains(unregistered.out, "DllUnregisterServer: 0x00000000 S_OK"));
  EXPECT_TRUE(Contains(unregistered.out, "- " + kClassKey + "\n"));
  EXPECT_NE(0, HiveDefault(kClassKey).exit);
  EXPECT_NE(0, HiveDefault("HKEY_CLASSES_ROOT\\Torvane_VELMOR.NIVO_VELMOR").exit);
  EXPECT_EQ(0, RunProgram("hivexget", {Hive(), "HKEY_CLASSES_ROOT\\CLSID"}).exit)
      << "CLSID itself stays";

  Result gone = Run({"create", "Torvane_VELMOR.NIVO_VELMOR"});
  EXPECT_EQ(1, gone.exit);
  EXPECT_EQ(1, Lines(gone.err)) << gone.err;
  EXPECT_TRUE(Contains(gone.err, "0x800401F3 CO_E_CLASSSTRING")) << gone.err;
}

TEST_F(Commands, FailuresAreOneLineWithTheirResult) {
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{"create", "Nobody.Registered"}, 1, "0x800401F3 CO_E_CLASSSTRING"},
      {{"create", "{00000000-1111-2222-3333-444444444444}"}, 1, "0x80040154 REGDB_E_CLASSNOTREG"},
      {{"create", "{not-a-guid}"}, 1, "0x800401F3 CO_E_CLASSSTRING"},
      {{"create"}, 2, "missing"},
      {{"register", home / "missing.so"}, 2, "missing.so: does not exist"},
      {{"unregister", "a.so", "b.so"}, 2, "unexpected argument"},
      {{"typelib", home / "missing.tlb"}, 2, "missing.tlb: does not exist"},
      {{"resources", home / "missing.dll"}, 2, "missing.dll: does not exist"},
      {{"demo", "extra"}, 2, "unexpected argument"},
  };
  for (const auto& c : cases) {
    Result result = Run(c.args);
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(c.exit, result.exit) << result.out << result.err;
    EXPECT_EQ(1, Lines(result.err)) << result.err;
    EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
  }
}

// A class whose key is there but names no in-process server is not registered for creation.
TEST_F(Commands, ClassKeyWithoutInprocServerIsNotRegistered) {
  WriteBytes(home / "partial.reg",
             "Windows Registry Editor Version 5.00\n\n[" + kClassKey +
                 "\\ProgID]\n@=\"Torvane_VELMOR.NIVO_VELMOR.1\"\n\n"
                 "[HKEY_CLASSES_ROOT\\Torvane_VELMOR.NIVO_VELMOR.1\\CLSID]\n@=\"" +
                 kClsid + "\"\n");
  ASSERT_EQ(0, Run({"reg", "import", home / "partial.reg"}).exit);
  for (const std::string& target : {kClsid, std::string("Torvane_VELMOR.NIVO_VELMOR.1")}) {
    Result created = Run({"create", target});
    EXPECT_EQ(1, created.exit) << target;
    EXPECT_EQ(1, Lines(created.err)) << created.err;
    EXPECT_TRUE(Contains(created.err, "0x80040154 REGDB_E_CLASSNOTREG")) << created.err;
  }
}

TEST_F(Commands, ModuleThatNoLongerExistsGivesTheLoadError) {
  const std::string copy = home / "Torvane_VELMOR.so";
  std::filesystem::copy_file(VELMOR_HOST_MODULE, copy);
  Result registered = Run({"register", copy});
  ASSERT_EQ(0, registered.exit) << registered.err;
  std::filesystem::remove(copy);

  Result created = Run({"create", "Torvane_VELMOR.NIVO_VELMOR"});
  EXPECT_EQ(1, created.exit);
  EXPECT_EQ(1, Lines(created.err)) << created.err;
  EXPECT_TRUE(Contains(created.err, "0x8007007E")) << created.err;  // the module was not found
}

// Both the host module and the DLL carry the same type library and resources; the DLL is
// checked when the win32 build has made it.
std::vector<std::string> ModuleFiles() {
  std::vector<std::string> files = {VELMOR_HOST_MODULE};
  if (std::filesystem::exists(VELMOR_WIN32_DLL)) files.push_back(VELMOR_WIN32_DLL);
  return files;
}

TEST_F(Commands, TypelibPrintsTheLibraryOfAModule) {
  std::vector<std::string> files = ModuleFiles();
  files.push_back(VELMOR_TLB_FILE);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Result printed = Run({"typelib", file});
    ASSERT_EQ(0, printed.exit) << printed.err;
    for (const char* part :
         {"importlib(\"stdole2.tlb\");",
          "[uuid(2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72), version(1.0), helpstring(\"Torvane_VELMOR 1.0 Type Library\")]\n"
          "library TORVANE_VELMORLib {",
          "[object, uuid(C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258), helpstring(\"INIVO_VELMOR Interface\"), dual, "
          "oleautomation, pointer_default(unique)]\n    interface INIVO_VELMOR : IDispatch {\n    };",
          "[uuid(6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63), helpstring(\"NIVO_VELMOR Class\")]\n"
          "    coclass NIVO_VELMOR {\n        [default] interface INIVO_VELMOR;\n    };",
          // The imported interfaces the library's own derive from, declared ahead of it.
          "interface IDispatch : IUnknown {\n    [id(0x60010000), restricted] HRESULT GetTypeInfoCount([out] "
          "unsigned int* pctinfo);",
          "HRESULT QueryInterface([in] GUID* riid, [out] void** ppvObj);"})
      EXPECT_TRUE(Contains(printed.out, part)) << part << "\n"
                                               << printed.out;
  }
  // A module without a type library is refused as input.
  Result none = Run({"typelib", std::string(VELMOR_SOURCE_DIR) + "/tests/modules/fixture/small.so"});
  EXPECT_EQ(2, none.exit);
}

TEST_F(Commands, ResourcesListsWhatTheModuleCarries) {
  for (const std::string& file : ModuleFiles()) {
    SCOPED_TRACE(file);
    Result listed = Run({"resources", file});
    ASSERT_EQ(0, listed.exit) << listed.err;
    for (const char* part :
         {"\"REGISTRY\"             103    0x0409   852\n", "\"TYPELIB\"              1      0x0409",
          "RT_BITMAP (2)          101    0x0409   232\n", "RT_STRING (6)          7      0x0409   60\n",
          "RT_VERSION (16)        1      0x0409   908\n", "RT_HTML (23)           102    0x0409   294\n",
          "file version 2.1.0.2, product version 2.1.0.2", "OLESelfRegister    \"\"",
          "flags 0 (mask 0x3F), OS VOS__WINDOWS32, type VFT_DLL, subtype 0x0",
          "OriginalFilename   \"Torvane_VELMOR.DLL\"", "translation 0x0409, code page 1200"})
      EXPECT_TRUE(Contains(listed.out, part)) << part << "\n"
                                              << listed.out;
  }
  if (!std::filesystem::exists(VELMOR_WIN32_DLL)) GTEST_SKIP() << "no win32 build";
  Result pe = Run({"resources", VELMOR_WIN32_DLL});
  for (const char* part : {"PE image, machine 0x014C (IMAGE_FILE_MACHINE_I386), time stamp 0x",
                           "exports of Torvane_VELMOR.DLL:",
                           "     1  DllCanUnloadNow\n", "     2  DllGetClassObject\n",
                           "     3  DllRegisterServer\n", "     4  DllUnregisterServer\n", "OLEAUT32.dll"})
    EXPECT_TRUE(Contains(pe.out, part)) << part << "\n"
                                        << pe.out;
  EXPECT_FALSE(Contains(pe.out, "    RegCloseKey\n"));
  Result imports = Run({"resources", "--imports", VELMOR_WIN32_DLL});
  EXPECT_TRUE(Contains(imports.out, "(9 functions)\n    RegCloseKey\n")) << imports.out;

  // The JSON form is one object an outside parser reads, with the same facts.
  Result json = Run({"resources", "--json", VELMOR_WIN32_DLL});
  ASSERT_EQ(0, json.exit) << json.err;
  WriteBytes(home / "resources.json", json.out);
  Result parsed = RunProgram("python3",
                             {"-c",
                              "import json,sys; d=json.load(open(sys.argv[1])); "
                              "print(d['machine'], d['version']['fileOS'], d['version']['fileType'], "
                              "[e['name'] for e in d['exports']][2], len(d['imports']) > 0)",
                              home / "resources.json"});
  EXPECT_EQ("IMAGE_FILE_MACHINE_I386 VOS__WINDOWS32 VFT_DLL DllRegisterServer True\n", parsed.out) << parsed.err;
}

TEST_F(Commands, DemoLeavesAGivenRegistryAsItFoundIt) {
  // Something of the user's own in the hive, which the demo must keep.
  const std::string hive = home / "own.hiv";
  WriteBytes(home / "own.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_CLASSES_ROOT\\Mine.Thing]\r\n@=\"kept\"\r\n");
  ASSERT_EQ(0, Run({"reg", "import", "--registry", hive, home / "own.reg"}).exit);
  const std::string before = ReadBytes(hive);

  Result demo = Run({"demo", "--registry", hive});
  EXPECT_EQ(0, demo.exit) << demo.out << demo.err;
  EXPECT_FALSE(Contains(demo.out, "UNEXPECTED")) << demo.out;
  EXPECT_TRUE(Contains(demo.out, "Invoke(0x60010000 GetTypeInfoCount")) << demo.out;
  Result exported = Run({"reg", "export", "--registry", hive});
  WriteBytes(home / "before.hiv", before);
  Result exportedBefore = Run({"reg", "export", "--registry", home / "before.hiv"});
  EXPECT_EQ(exportedBefore.out, exported.out);

  // Without --registry it works in a registry of its own and leaves the default one alone.
  Result fresh = Run({"demo"});
  EXPECT_EQ(0, fresh.exit) << fresh.out << fresh.err;
  EXPECT_FALSE(std::filesystem::exists(Hive()));
}

// A module in a folder whose name is not ASCII: registered under its path as spelled, found
// again by that path, and read by the type-library and resource readers.
TEST_F(Commands, ModuleInANonAsciiFolder) {
  const std::string folder = home / "\xc3\x9cn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac";
  std::filesystem::create_directories(folder);
  const std::string module = folder + "/Torvane_VELMOR.so";
  std::filesystem::copy_file(VELMOR_HOST_MODULE, module);

  Result registered = Run({"register", module});
  ASSERT_EQ(0, registered.exit) << registered.err;
  Result read = HiveDefault(kClassKey + "\\InprocServer32");
  EXPECT_EQ(module + "\n", read.out) << read.err;
  Result created = Run({"create", "Torvane_VELMOR.NIVO_VELMOR"});
  EXPECT_EQ(0, created.exit) << created.err << created.out;
  EXPECT_EQ(0, Run({"typelib", module}).exit);
  EXPECT_EQ(0, Run({"resources", module}).exit);

  // regedit's UTF-16 form of the same key reads back into another hive unchanged.
  Result utf8 = Run({"reg", "export", kClassKey});
  Result utf16 = Run({"reg", "export", "--utf16", kClassKey});
  ASSERT_EQ(0, utf16.exit) << utf16.err;
  EXPECT_TRUE(Contains(utf8.out, "@=\"" + module + "\"")) << utf8.out;
  ASSERT_GE(utf16.out.size(), 4u);
  EXPECT_EQ("\xFF\xFEW", utf16.out.substr(0, 3));
  EXPECT_TRUE(Contains(utf16.out, std::string("\r\0\n\0", 4)));
  std::ofstream(home / "export.reg", std::ios::binary) << utf16.out;
  const std::string other = home / "other.hiv";
  ASSERT_EQ(0, Run({"reg", "import", "--registry", other, home / "export.reg"}).exit);
  EXPECT_EQ(utf8.out, Run({"reg", "export", "--registry", other, kClassKey}).out);
}

}  // namespace
}  // namespace velmor::test
