// velmor typelib: a compiled type library (a .tlb file or a module's TYPELIB resource) as
// IDL source, or as JSON, read through the platform's own ITypeLib/ITypeInfo.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/host/kernel/failure_text.h"
#include "tools/common/com_helpers.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/modules/module_calls.h"
#include "tools/typelib/idl_writer.h"
#include "tools/typelib/typelib_json.h"
#include "tools/typelib/typelib_model.h"

namespace velmor::tools {

namespace {

// Loads FILE with LoadTypeLib, reads it into a LibraryModel, and prints that model as IDL or JSON.
// Each failure returns through UsageError, InputError or OperationFailed before anything is
// printed.
int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  // --json is the only option accepted, and positional[0] is read below, so the parse must supply
  // exactly the one FILE.
  if (!ParseArguments(args, {"json"}, {}, 1, 1, parsed, error)) return UsageError("typelib", error);
  // The absolute path is what gets converted and loaded, while the messages quote the path as the
  // user typed it.
  const std::string path = AbsolutePath(parsed.positional[0]);
  std::basic_string<OLECHAR> wide;
  if (!Utf8ToWide(path, wide)) return InputError("typelib", parsed.positional[0], "not a usable path");

  std::error_code ignored;
  // Checked before loading so that a missing file gets its own message instead of a LoadTypeLib
  // HRESULT; the error_code overload reports a failure as false rather than throwing.
  if (!std::filesystem::exists(path, ignored))
    return InputError("typelib", parsed.positional[0], "does not exist");
  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLib(wide.c_str(), library.Out());
  // A null library is rejected even when hr reports success, since the model reader needs a real
  // pointer.
  if (FAILED(hr) || !library) {
    std::string reason = "cannot load a type library from it: " + FormatHResult(hr);
    // A damaged library says what is damaged in it; a module that holds none says what kept
    // it from being read.
    if (const std::string& why = host::LastFailureText(); !why.empty()) reason += ": " + why;
    return InputError("typelib", parsed.positional[0], reason);
  }
  LibraryModel model;
  // On failure, error names what was being read, and the message prefixes it with "reading ".
  hr = ReadLibraryModel(library.Get(), model, error);
  if (FAILED(hr)) return OperationFailed("typelib", "reading " + error, hr);
  // The JSON is printed alone, while the IDL gets a leading comment line naming the library and
  // the path as given.
  if (parsed.Has("json")) {
    std::fputs(WriteLibraryJson(model).c_str(), stdout);
  } else {
    std::printf("// Type library %s, read from %s\n\n", model.name.c_str(), parsed.positional[0].c_str());
    std::fputs(WriteIdl(model).c_str(), stdout);
  }
  return FinishOutput("typelib");
}

}  // namespace

// Ties the name "typelib" to its summary, its help text and Run. The help's exit-status lines
// describe the outcomes of the error paths in Run.
extern const Command kTypelibCommand = {
    "typelib",
    "print a type library (.tlb file or a module's TYPELIB resource) as IDL, or as JSON",
    "usage: velmor typelib [--json] FILE\n"
    "\n"
    "Loads the type library in FILE (a .tlb file, or a module whose resource TYPELIB 1 holds\n"
    "one) as LoadTypeLib does and prints it as IDL source that the IDL compiler turns back\n"
    "into the same library: the names of the automation types and the declarations of the\n"
    "imported types it uses, then the library with its attributes, importlib() of each\n"
    "library it refers to, and its types (enums, records, unions, aliases, interfaces, dual\n"
    "interfaces as the interface of their table, dispinterfaces, coclasses, modules) with\n"
    "their attributes, members, parameters and default values.\n"
    "\n"
    "  --json   the same content as one JSON object: the library's attributes, its imports,\n"
    "           and its types with kind, GUID, flags, functions (parameters with types, flags\n"
    "           and defaults), variables and implemented interfaces\n"
    "\n"
    "exit status: 0 printed, 1 the library could be loaded but not read, 2 bad usage or a\n"
    "file that holds no type library.\n"
    "\n"
    "examples:\n"
    "  velmor typelib build/host/Torvane_VELMOR.so\n"
    "  velmor typelib --json build/host/automation/Torvane_VELMOR.tlb\n",
    Run,
};

}  // namespace velmor::tools
