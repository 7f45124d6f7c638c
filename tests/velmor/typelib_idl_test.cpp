// velmor typelib: the printed IDL compiles back, with widl, into the same library, type by
// type as our reader sees it; and the JSON form carries the same content.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/command_runner.h"
#include "tools/common/com_helpers.h"
#include "tools/typelib/typelib_json.h"
#include "tools/typelib/typelib_model.h"

namespace velmor::test {
namespace {

using tools::LibraryModel;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The library in `path` as the command's model of it.
LibraryModel ReadModel(const std::string& path) {
  LibraryModel model;
  std::basic_string<OLECHAR> wide;
  EXPECT_TRUE(tools::Utf8ToWide(path, wide));
  tools::ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLib(wide.c_str(), library.Out());
  EXPECT_EQ(S_OK, hr) << path;
  if (FAILED(hr)) return model;
  std::string error;
  EXPECT_EQ(S_OK, tools::ReadLibraryModel(library.Get(), model, error)) << path << ": " << error;
  return model;
}

// Compiles `idl` as the build compiles the project's libraries; "" on success, else what
// widl said.
std::string CompileIdl(const ScratchFolder& home, const std::string& idl, const std::string& tlb) {
  const std::string line = std::string("env TZ=UTC ") + ShellQuote(VELMOR_FAKETIME) + " '2026-01-01 00:00:00' " +
                           ShellQuote(VELMOR_WIDL) + " --win32 -t --nostdinc -I " + ShellQuote(VELMOR_IDL_DIR) +
                           " -L " + ShellQuote(VELMOR_TLB_DIR) + " -o " + ShellQuote(tlb) + " " + ShellQuote(idl) +
                           " > " + ShellQuote(home / "widl.txt") + " 2>&1";
  int status = std::system(line.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "widl failed:\n" + ReadBytes(home / "widl.txt");
}

CommandResult Typelib(const ScratchFolder& home, const std::vector<std::string>& args) {
  std::vector<std::string> all{"typelib"};
  all.insert(all.end(), args.begin(), args.end());
  return RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, all));
}

// The names of `library`'s types in its own order, and what the JSON form says of each.
std::vector<std::string> TypeNames(const LibraryModel& library) {
  std::vector<std::string> names;
  for (const auto& type : library.types) names.push_back(type.name);
  return names;
}
std::vector<std::string> TypeDescriptions(const LibraryModel& library) {
  std::vector<std::string> types;
  for (const auto& type : library.types) types.push_back(tools::WriteTypeJson(type));
  return types;
}

// Prints the library in `file`, compiles the IDL back and compares the two libraries: the
// same attributes, and the same types in the same order (each type's index is how clients
// and the library's own references name it), with the same kinds, GUIDs, flags, members,
// member ids, parameters, defaults and documentation.
void ExpectRoundTrip(const ScratchFolder& home, const std::string& file) {
  CommandResult printed = Typelib(home, {file});
  ASSERT_EQ(0, printed.exit) << printed.err;
  WriteBytes(home / "printed.idl", printed.out);
  ASSERT_EQ("", CompileIdl(home, home / "printed.idl", home / "printed.tlb")) << printed.out;

  LibraryModel original = ReadModel(file), rebuilt = ReadModel(home / "printed.tlb");
  EXPECT_EQ(original.name, rebuilt.name);
  EXPECT_EQ(tools::GuidText(original.guid), tools::GuidText(rebuilt.guid));
  EXPECT_EQ(original.majorVersion, rebuilt.majorVersion);
  EXPECT_EQ(original.minorVersion, rebuilt.minorVersion);
  EXPECT_EQ(original.lcid, rebuilt.lcid);
  EXPECT_EQ(original.flags, rebuilt.flags);
  EXPECT_EQ(original.doc.helpString, rebuilt.doc.helpString);
  EXPECT_EQ(original.doc.helpContext, rebuilt.doc.helpContext);
  ASSERT_EQ(TypeNames(original), TypeNames(rebuilt)) << printed.out;
  EXPECT_EQ(TypeDescriptions(original), TypeDescriptions(rebuilt));
}

// Our libraries (the .tlb the build compiles, the one the module carries, the type-library
// tests' own, which keeps a copy of a record that stdole also has) and one with every kind
// of type compile back into themselves.
TEST(TypelibIdl, PrintedIdlCompilesBackToTheSameLibrary) {
  for (const std::string file : {VELMOR_TLB_FILE, VELMOR_HOST_MODULE, VELMOR_TYPELIB_TEST_TLB_FILE, VELMOR_KINDS_TLB_FILE}) {
    SCOPED_TRACE(file);
    ScratchFolder home;
    ExpectRoundTrip(home, file);
  }
}

// The compiler numbers a library's types in the order its statements reach them, each
// type's references right after it; libraries whose order only declarations in the right
// places give back are printed with them there.
TEST(TypelibIdl, PrintedIdlKeepsEveryTypesIndex) {
  const std::string head =
      "import \"dispatch_base.idl\";\n"
      "typedef enum Outside { OutsideValue = 1 } Outside;\n"
      "typedef struct Inner { long a; Outside o; } Inner;\n"
      "[object, uuid(6A1B2C3D-0000-4000-8000-000000000001), local] interface IRoot { HRESULT R([in] Inner i); };\n"
      "[object, uuid(6A1B2C3D-0000-4000-8000-000000000002)] interface IMiddle : IRoot { HRESULT M(); };\n"
      "[object, uuid(6A1B2C3D-0000-4000-8000-000000000003), dual] interface IServed : IDispatch { HRESULT S(); };\n"
      "[uuid(6A1B2C3D-0000-4000-8000-000000000000), version(1.0)]\nlibrary Ordered {\n"
      "    importlib(\"stdole2.tlb\");\n";
  const struct Case {
    const char* what;
    const char* library;
  } cases[] = {
      {"a class before the interface it serves",
       "    [uuid(6A1B2C3D-0000-4000-8000-000000000010)] coclass Served { interface IServed; };\n"},
      {"a record before the enum it holds, an alias before what it names",
       "    typedef struct Holder { Outside o; Inner i; } Holder;\n"
       "    typedef [public] Holder HolderName;\n"},
      {"an enum, then an interface that takes it and a record defined after it",
       "    typedef enum Colour { Red = 1 } Colour;\n"
       "    interface IPaint;\n"
       "    typedef struct Spot { Colour c; long x; } Spot;\n"
       "    [object, uuid(6A1B2C3D-0000-4000-8000-000000000011)] interface IPaint : IUnknown {\n"
       "        HRESULT Paint([in] Spot s, [in] Colour c, [in] IPaint* next);\n"
       "    };\n"},
      {"an interface whose base comes first, and one whose base comes after it",
       "    [object, uuid(6A1B2C3D-0000-4000-8000-000000000012)] interface ILeaf : IMiddle { HRESULT L(); };\n"
       "    [object, uuid(6A1B2C3D-0000-4000-8000-000000000013)] interface IOther : IRoot { HRESULT O(); };\n"},
      {"a dispinterface, a module and a class of two interfaces",
       "    [uuid(6A1B2C3D-0000-4000-8000-000000000014)] dispinterface DEvents {\n"
       "    properties: [id(1)] Outside state;\n    methods: [id(2)] void Changed([in] Inner i);\n    };\n"
       "    [dllname(\"ordered.dll\"), uuid(6A1B2C3D-0000-4000-8000-000000000015)] module Functions {\n"
       "        [entry(\"Count\")] long __stdcall Count([in] Outside o);\n    };\n"
       "    [uuid(6A1B2C3D-0000-4000-8000-000000000016)] coclass Both {\n"
       "        [default] interface IMiddle;\n        [source] dispinterface DEvents;\n    };\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder home;
    WriteBytes(home / "source.idl", head + c.library + "};\n");
    ASSERT_EQ("", CompileIdl(home, home / "source.idl", home / "source.tlb"));
    ExpectRoundTrip(home, home / "source.tlb");
  }
}

// What the source of the every-kind library says, in the printed IDL: attributes in IDL
// syntax, defaults, pointer levels, safe arrays, fixed arrays, the dual interface as the
// interface of its table, the dispinterface's properties, and the coclasses' flags.
TEST(TypelibIdl, PrintsWhatTheSourceDeclared) {
  ScratchFolder home;
  CommandResult printed = Typelib(home, {VELMOR_KINDS_TLB_FILE});
  ASSERT_EQ(0, printed.exit) << printed.err;
  for (const char* part : {
           "[uuid(7E4A1C20-2B3D-4E5F-8A9B-0C1D2E3F4A50), version(2.5), helpstring(\"Velmor kinds of types\"), "
           "helpcontext(0x00000020), lcid(0x00000409), control]\nlibrary VelmorKinds {\n    importlib(\"stdole2.tlb\");",
           "    typedef [uuid(7E4A1C21-2B3D-4E5F-8A9B-0C1D2E3F4A50), helpstring(\"colours\")] enum Colour {\n"
           "        Red = 1,\n        Green = 2,\n        Blue = -4\n    } Colour;",
           "        unsigned char tag[4];\n        double grid[2][3];\n        BSTR label;\n        IShape* owner;\n",
           "    typedef union Number {\n        long whole;\n        double real;\n    } Number;",
           "    typedef [helpstring(\"a point by another name\"), public] Point Place;",
           "custom(7E4A1C30-2B3D-4E5F-8A9B-0C1D2E3F4A50, \"shape data\")",
           "    interface IShape : IDispatch {\n        [id(1), propget, helpstring(\"the name\")] HRESULT Name([out, "
           "retval] BSTR* value);",
           "HRESULT Move([in] long dx, [in, optional, defaultvalue(3)] long dy, [in, defaultvalue(\"north\")] BSTR way, "
           "[in, defaultvalue(-1)] short steps,",
           "[id(3), restricted, hidden] HRESULT Raw([in] void** handle, [in, out] SAFEARRAY(long)* values, [in] "
           "SAFEARRAY(BSTR) names, [out] IShape*** shapes);",
           "HRESULT Bits([in] CURRENCY cost, [in] DATE when, [in] VARIANT_BOOL flag, [in] IDispatch* other, [in] "
           "IUnknown* any, [in] VARIANT v, [in] SCODE code,",
           "[in, lcid] long locale, [out, retval] IShape** copy);",
           "[id(6), vararg] HRESULT Many([in] SAFEARRAY(VARIANT)* rest);",
           "[id(0), bindable, requestedit] HRESULT Size([in] Distance d, [in] Place p, [in] Number n);",
           "    dispinterface DShapeEvents {\n    properties:\n        [id(1), readonly] long count;\n",
           "    methods:\n        [id(2)] void Moved([in] long x, [in] long y);\n"
           "        [id(3), helpstring(\"the name now\")] BSTR Named();",
           "    interface IPlain : IUnknown {",
           "[in] long table[8]);",
           "    coclass Shape {\n        [default] interface IShape;\n        interface IPlain;\n"
           "        [default, source] dispinterface DShapeEvents;\n    };",
           "[uuid(7E4A1C28-2B3D-4E5F-8A9B-0C1D2E3F4A50), appobject, noncreatable]\n    coclass Canvas {",
           "[dllname(\"shapes.dll\"), uuid(7E4A1C27-2B3D-4E5F-8A9B-0C1D2E3F4A50), helpstring(\"shape functions\")]\n"
           "    module ShapeFunctions {\n        [id(0x60000000)] long __stdcall ShapeCount([in] long kind);",
       })
    EXPECT_TRUE(Contains(printed.out, part)) << part << "\n---\n"
                                             << printed.out;
  // Types are declared before they are used: the records before the interfaces that take
  // them, the interfaces ahead of all.
  EXPECT_LT(printed.out.find("interface IShape;"), printed.out.find("struct Point {"));
  EXPECT_LT(printed.out.find("} Point;"), printed.out.find("typedef [helpstring(\"a point by another name\")"));
  EXPECT_LT(printed.out.find("} Number;"), printed.out.find("interface IShape : IDispatch {"));
}

// --json: one JSON object with the library, its imports and its types, read here by Python's
// own parser.
TEST(TypelibIdl, JsonCarriesTheSameContent) {
  ScratchFolder home;
  CommandResult printed = Typelib(home, {"--json", VELMOR_KINDS_TLB_FILE});
  ASSERT_EQ(0, printed.exit) << printed.err;
  WriteBytes(home / "library.json", printed.out);
  WriteBytes(home / "read.py",
             "import json, sys\n"
             "d = json.load(open(sys.argv[1]))\n"
             "t = {x['name']: x for x in d['types']}\n"
             "move = [f for f in t['IShape']['functions'] if f['name'] == 'Move'][0]\n"
             "print(d['name'], d['version'], d['lcid'], d['flags'], d['imports'][0]['file'])\n"
             "print(t['IShape']['kind'], t['IShape']['dual'], t['IShape']['base'], t['IShape']['baseLibrary'])\n"
             "print([(p['name'], p['flags'], p.get('default', {}).get('idl')) for p in move['params'][1:3]])\n"
             "print([(v['name'], v['value']['idl']) for v in t['Colour']['variables']])\n"
             "print([(i['name'], i['flags']) for i in t['Shape']['interfaces']])\n"
             "print(t['Place']['aliasOf']['name'], t['Point']['variables'][4]['type']['idl'])\n");
  CommandResult read = RunInHome(home, ShellQuote(VELMOR_PYTHON) + " " + ShellQuote(home / "read.py") + " " +
                                           ShellQuote(home / "library.json"));
  ASSERT_EQ(0, read.exit) << read.err << printed.out;
  EXPECT_EQ(
      "VelmorKinds 2.5 1033 ['FCONTROL'] stdole2.tlb\n"
      "TKIND_INTERFACE True IDispatch stdole\n"
      "[('dy', ['in', 'optional', 'hasdefault'], '3'), ('way', ['in', 'optional', 'hasdefault'], '\"north\"')]\n"
      "[('Red', '1'), ('Green', '2'), ('Blue', '-4')]\n"
      "[('IShape', ['FDEFAULT']), ('IPlain', []), ('DShapeEvents', ['FDEFAULT', 'FSOURCE'])]\n"
      "Point double[2][3]\n",
      read.out);
}

}  // namespace
}  // namespace velmor::test
