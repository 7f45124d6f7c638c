// velmor list: what the registry says is installed, as an object viewer shows it: every
// registered class and every registered type library, with the checks a developer makes
// first (is the server file there, does the library load).
#include <cstdio>
#include <filesystem>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_walk.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/com_helpers.h"
#include "tools/common/command.h"
#include "tools/common/json_text.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_text.h"
#include "tools/registry/registry_choice.h"

namespace velmor::tools {

namespace {

using host::registry::StoredValue;
using host::registry::WalkedKey;
using host::text::Utf16ToUtf8Lossy;

// A string value of a key ("" for the default one), or "" when missing or not a string.
std::string Text(const std::vector<StoredValue>& values, const char16_t* name = u"") {
  for (const StoredValue& value : values) {
    if (!SameKeyName(value.name, name) || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) continue;
    std::u16string text;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
      text += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return Utf16ToUtf8Lossy(text);
  }
  return "";
}

// Walks HKEY_CLASSES_ROOT\`name` `levels` deep; nothing when it is not there.
void WalkClasses(const char16_t* name, size_t levels, const std::function<void(const WalkedKey&)>& visit) {
  UniqueKey key;
  std::string path;
  if (OpenKeyPath(RootName{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {name}, KEY_READ, key, path) != ERROR_SUCCESS)
    return;
  host::registry::WalkKeys(key.Get(), [&](const WalkedKey& walked) {
    visit(walked);
    return walked.depth < levels;
  });
}

struct ClassRow {
  std::string clsid, name, progId, independentProgId, server, threading, typeLib;
  bool serverExists = false;
};

struct TypeLibRow {
  std::string libid, version, name, path;
  bool loads = false;
};

// Every class under HKEY_CLASSES_ROOT\CLSID, with what its subkeys say of it.
std::vector<ClassRow> Classes() {
  std::vector<ClassRow> rows;
  WalkClasses(u"CLSID", 2, [&](const WalkedKey& key) {
    if (key.depth == 1) {
      rows.push_back(ClassRow{});
      rows.back().clsid = ShownName(key.name);
      rows.back().name = Text(key.values);
    } else if (key.depth == 2) {
      ClassRow& row = rows.back();
      if (SameKeyName(key.name, u"ProgID")) row.progId = Text(key.values);
      if (SameKeyName(key.name, u"VersionIndependentProgID")) row.independentProgId = Text(key.values);
      if (SameKeyName(key.name, u"TypeLib")) row.typeLib = Text(key.values);
      if (SameKeyName(key.name, u"InprocServer32")) {
        row.server = Text(key.values);
        row.threading = Text(key.values, u"ThreadingModel");
      }
    }
  });
  for (ClassRow& row : rows) {
    std::error_code ignored;
    row.serverExists = !row.server.empty() && std::filesystem::exists(row.server, ignored);
  }
  return rows;
}

// Every version of every type library under HKEY_CLASSES_ROOT\TypeLib, with the path of its
// library for this process (see below) and whether that loads.
std::vector<TypeLibRow> TypeLibs() {
  std::vector<TypeLibRow> rows;
  // The first locale's path for this process's bitness, else the first for the other one, as
  // LoadRegTypeLib looks for it.
  const char16_t* const ownKind = sizeof(void*) == 8 ? u"win64" : u"win32";
  const char16_t* const otherKind = sizeof(void*) == 8 ? u"win32" : u"win64";
  std::vector<std::string> otherPaths;  // by row
  std::string libid;
  WalkClasses(u"TypeLib", 4, [&](const WalkedKey& key) {
    if (key.depth == 1) libid = ShownName(key.name);
    if (key.depth == 2) {
      rows.push_back(TypeLibRow{});
      rows.back().libid = libid;
      rows.back().version = ShownName(key.name);
      rows.back().name = Text(key.values);
      otherPaths.emplace_back();
    }
    if (key.depth != 4) return;
    std::string* path = SameKeyName(key.name, ownKind)     ? &rows.back().path
                        : SameKeyName(key.name, otherKind) ? &otherPaths.back()
                                                           : nullptr;
    if (path != nullptr && path->empty()) *path = Text(key.values);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    TypeLibRow& row = rows[i];
    if (row.path.empty()) row.path = otherPaths[i];
    std::basic_string<OLECHAR> wide;
    ComPtr<ITypeLib> loaded;
    row.loads = !row.path.empty() && Utf8ToWide(row.path, wide) &&
                SUCCEEDED(LoadTypeLib(wide.c_str(), loaded.Out())) && loaded;
  }
  return rows;
}

std::string Or(const std::string& text) { return text.empty() ? "-" : text; }

// One class as a JSON object.
std::string ClassJson(const ClassRow& r) {
  return "{\"clsid\": " + JsonString(r.clsid) + ", \"name\": " + JsonString(r.name) +
         ", \"progId\": " + JsonString(r.progId) +
         ", \"versionIndependentProgId\": " + JsonString(r.independentProgId) +
         ", \"inprocServer32\": " + JsonString(r.server) +
         ", \"serverExists\": " + (r.serverExists ? "true" : "false") +
         ", \"threadingModel\": " + JsonString(r.threading) + ", \"typeLib\": " + JsonString(r.typeLib) + "}";
}

// One type library as a JSON object.
std::string TypeLibJson(const TypeLibRow& r) {
  return "{\"libid\": " + JsonString(r.libid) + ", \"version\": " + JsonString(r.version) +
         ", \"name\": " + JsonString(r.name) + ", \"path\": " + JsonString(r.path) +
         ", \"loads\": " + (r.loads ? "true" : "false") + "}";
}

// The lists asked for as one JSON object: {"classes": [...], "typelibs": [...]}.
std::string JsonReport(bool classes, const std::vector<ClassRow>& classRows, bool typelibs,
                       const std::vector<TypeLibRow>& libRows) {
  std::string out = "{";
  if (classes) {
    out += "\"classes\": [";
    for (size_t i = 0; i < classRows.size(); ++i) out += std::string(i ? ", " : "") + ClassJson(classRows[i]);
    out += "]";
  }
  if (typelibs) {
    out += std::string(classes ? ", " : "") + "\"typelibs\": [";
    for (size_t i = 0; i < libRows.size(); ++i) out += std::string(i ? ", " : "") + TypeLibJson(libRows[i]);
    out += "]";
  }
  return out + "}\n";
}

// One class as the lines of the text report, with whether its server file is there.
std::string ClassText(const ClassRow& r) {
  return "  " + r.clsid + "  " + Or(r.name) + "\n" + "    ProgID " + Or(r.progId) + ", version-independent " +
         Or(r.independentProgId) + "\n" + "    InprocServer32 " + Or(r.server) +
         (r.server.empty() ? ""
          : r.serverExists ? " (exists)"
                           : " (MISSING)") +
         ", ThreadingModel " + Or(r.threading) + "\n" + "    TypeLib " + Or(r.typeLib) + "\n";
}

// One type library as the lines of the text report, with whether it loads.
std::string TypeLibText(const TypeLibRow& r) {
  return "  " + r.libid + " " + r.version + "  " + Or(r.name) + "\n    " + Or(r.path) +
         (r.path.empty() ? ""
          : r.loads      ? " (loads)"
                         : " (DOES NOT LOAD)") +
         "\n";
}

// The lists asked for as text, each under a heading with its count.
std::string TextReport(bool classes, const std::vector<ClassRow>& classRows, bool typelibs,
                       const std::vector<TypeLibRow>& libRows) {
  std::string out;
  if (classes) {
    out += "classes (" + std::to_string(classRows.size()) + "):\n";
    for (const ClassRow& r : classRows) out += ClassText(r);
  }
  if (typelibs) {
    if (classes) out += "\n";
    out += "type libraries (" + std::to_string(libRows.size()) + "):\n";
    for (const TypeLibRow& r : libRows) out += TypeLibText(r);
  }
  return out;
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"json"}, {"registry"}, 0, 1, parsed, error)) return UsageError("list", error);
  const std::string what = parsed.positional.empty() ? "all" : parsed.positional[0];
  if (what != "all" && what != "classes" && what != "typelibs")
    return UsageError("list", "unknown list '" + what + "' (expected classes or typelibs)");
  RegistrySession session;
  if (int code = OpenRegistry("list", parsed, false, session)) return code;
  const bool classes = what != "typelibs", typelibs = what != "classes";
  const std::vector<ClassRow> classRows = classes ? Classes() : std::vector<ClassRow>{};
  const std::vector<TypeLibRow> libRows = typelibs ? TypeLibs() : std::vector<TypeLibRow>{};
  if (int damaged = CheckDamage("list", false)) return damaged;

  const std::string out = parsed.Has("json") ? JsonReport(classes, classRows, typelibs, libRows)
                                             : TextReport(classes, classRows, typelibs, libRows);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FinishOutput("list");
}

}  // namespace

extern const Command kListCommand = {
    "list",
    "list the registered classes and type libraries",
    "usage: velmor list [--registry FILE] [--json] [classes | typelibs]\n"
    "\n"
    "Lists every class under HKEY_CLASSES_ROOT\\CLSID (CLSID, name, ProgID,\n"
    "version-independent ProgID, InprocServer32 path and whether that file exists,\n"
    "ThreadingModel, TypeLib) and every type library under HKEY_CLASSES_ROOT\\TypeLib\n"
    "(LIBID, version, name, path and whether it loads). Give classes or typelibs for\n"
    "one list only.\n"
    "\n"
    "  --json            one JSON object: {\"classes\": [...], \"typelibs\": [...]}\n"
    "  --registry FILE   the hive to read (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 listed, 2 bad usage or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor list classes\n",
    Run,
};

}  // namespace velmor::tools
