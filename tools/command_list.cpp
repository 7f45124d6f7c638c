// velmor list: what the registry says is installed, as an object viewer shows it: every
// registered class and every registered type library, with the checks a developer makes
// first (is the server file there, does the library load).
#include <cstdio>
#include <filesystem>

#include "platform/host/registry/hive_store.h"
#include "platform/host/text/text_unicode.h"
#include "tools/com_helpers.h"
#include "tools/command.h"
#include "tools/json_text.h"
#include "tools/name_text.h"
#include "tools/reg_text.h"
#include "tools/registry_choice.h"

namespace velmor::tools {

namespace {

using host::registry::StoredKey;
using host::registry::StoredValue;
using host::text::Utf16ToUtf8Lossy;

// Returns the first direct child matched by SameKeyName. A null parent gives null, so lookups
// chain through missing keys: Sub(Sub(&k, a), b) is null when a is absent.
const StoredKey* Sub(const StoredKey* key, const char16_t* name) {
  if (!key) return nullptr;
  for (const StoredKey& sub : key->subkeys)
    if (SameKeyName(sub.name, name)) return &sub;
  return nullptr;
}

// A string value of the key ("" for the default one), or "" when missing or not a string.
std::string Text(const StoredKey* key, const char16_t* name = u"") {
  // A null key means missing, which lets callers pass Sub results straight in.
  if (!key) return "";
  for (const StoredValue& value : key->values) {
    if (!SameKeyName(value.name, name) || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) continue;
    std::u16string text;
    // Decodes little-endian UTF-16: bytes 0x41 0x00 become u'A'. An odd trailing byte is dropped,
    // and trailing NULs such as the string terminator are stripped.
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
      text += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    while (!text.empty() && text.back() == 0) text.pop_back();
    // Returns at the first matching string value; a same-named value of another type is skipped
    // and the search continues.
    return Utf16ToUtf8Lossy(text);
  }
  return "";
}

// An empty string means that value or subkey was absent; serverExists can be true only when server
// is non-empty.
struct ClassRow {
  std::string clsid, name, progId, independentProgId, server, threading, typeLib;
  bool serverExists = false;
};

// One LIBID and version pair; loads is true only when path is non-empty and LoadTypeLib returned a
// library.
struct TypeLibRow {
  std::string libid, version, name, path;
  bool loads = false;
};

// One row per direct subkey of CLSID, in stored order. The row's name is the class key's default
// value, and ThreadingModel is a named value on InprocServer32.
std::vector<ClassRow> Classes(const StoredKey& root) {
  std::vector<ClassRow> rows;
  const StoredKey* clsids = Sub(&root, u"CLSID");
  if (!clsids) return rows;
  for (const StoredKey& key : clsids->subkeys) {
    ClassRow row;
    row.clsid = ShownName(key.name);
    row.name = Text(&key);
    row.progId = Text(Sub(&key, u"ProgID"));
    row.independentProgId = Text(Sub(&key, u"VersionIndependentProgID"));
    const StoredKey* server = Sub(&key, u"InprocServer32");
    row.server = Text(server);
    row.threading = Text(server, u"ThreadingModel");
    row.typeLib = Text(Sub(&key, u"TypeLib"));
    std::error_code ignored;
    // The error_code overload keeps exists from throwing; an error reads as false and prints as
    // MISSING. The path is checked exactly as stored, with no environment-variable expansion for
    // REG_EXPAND_SZ.
    row.serverExists = !row.server.empty() && std::filesystem::exists(row.server, ignored);
    rows.push_back(row);
  }
  return rows;
}

// One row for each version key under each LIBID key, so a library with versions 1.0 and 2.0 gives
// two rows with the same libid.
std::vector<TypeLibRow> TypeLibs(const StoredKey& root) {
  std::vector<TypeLibRow> rows;
  const StoredKey* libraries = Sub(&root, u"TypeLib");
  if (!libraries) return rows;
  for (const StoredKey& library : libraries->subkeys) {
    for (const StoredKey& version : library.subkeys) {
      TypeLibRow row;
      row.libid = ShownName(library.name);
      row.version = ShownName(version.name);
      row.name = Text(&version);
      // The first locale's path for this process's bitness, else for the other one, as
      // LoadRegTypeLib looks for it.
      const char16_t* const kinds[] = {sizeof(void*) == 8 ? u"win64" : u"win32",
                                       sizeof(void*) == 8 ? u"win32" : u"win64"};
      // Bitness is the outer loop, so an own-bitness path under any locale beats an other-bitness
      // one under the first locale. On 64-bit, locale 0 with only win32 and locale 409 with win64
      // gives the 409 path.
      for (const char16_t* kind : kinds) {
        for (const StoredKey& locale : version.subkeys) {
          // A path once found is kept; an empty string value counts as not found, so the search
          // goes on.
          if (row.path.empty()) row.path = Text(Sub(&locale, kind));
        }
      }
      std::basic_string<OLECHAR> wide;
      // Only success matters, so the reference LoadTypeLib hands back is released at once.
      ITypeLib* loaded = nullptr;
      if (!row.path.empty() && Utf8ToWide(row.path, wide) && SUCCEEDED(LoadTypeLib(wide.c_str(), &loaded)) &&
          loaded) {
        row.loads = true;
        loaded->Release();
      }
      rows.push_back(row);
    }
  }
  return rows;
}

// The text report prints "-" for an empty field; the JSON report keeps the empty string.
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
  // Only the lists asked for get a key: typelibs alone gives {"typelibs": [...]}, and the
  // separating ", " is added only when classes came first.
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
  // The existence marker is left off when there is no server path, so "-" is never followed by
  // (MISSING).
  return "  " + r.clsid + "  " + Or(r.name) + "\n" + "    ProgID " + Or(r.progId) + ", version-independent " +
         Or(r.independentProgId) + "\n" + "    InprocServer32 " + Or(r.server) +
         (r.server.empty() ? ""
          : r.serverExists ? " (exists)"
                           : " (MISSING)") +
         ", ThreadingModel " + Or(r.threading) + "\n" + "    TypeLib " + Or(r.typeLib) + "\n";
}

// One type library as the lines of the text report, with whether it loads.
std::string TypeLibText(const TypeLibRow& r) {
  // libid and version come from key names and are printed bare, not through Or.
  return "  " + r.libid + " " + r.version + "  " + Or(r.name) + "\n    " + Or(r.path) +
         (r.path.empty() ? ""
          : r.loads      ? " (loads)"
                         : " (DOES NOT LOAD)") +
         "\n";
}

// The lists asked for as text, each under a heading with its count.
std::string TextReport(bool classes, const std::vector<ClassRow>& classRows, bool typelibs,
                       const std::vector<TypeLibRow>& libRows) {
  // Each heading carries its row count, e.g. "classes (0):" when CLSID is absent; a blank line
  // separates the lists only when both are printed.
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

// The snapshot's HKEY_CLASSES_ROOT, or `empty` when it has none.
const StoredKey& ClassesRoot(const host::hive::StoredRegistry& registry, const StoredKey& empty) {
  // The last top-level key whose UTF-8 name equals "HKEY_CLASSES_ROOT" exactly wins.
  const StoredKey* root = &empty;
  for (const StoredKey& top : registry.subkeys)
    if (Utf16ToUtf8Lossy(top.name) == "HKEY_CLASSES_ROOT") root = &top;
  return *root;
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"json"}, {"registry"}, 0, 1, parsed, error)) return UsageError("list", error);
  const std::string what = parsed.positional.empty() ? "all" : parsed.positional[0];
  if (what != "all" && what != "classes" && what != "typelibs")
    return UsageError("list", "unknown list '" + what + "' (expected classes or typelibs)");
  RegistrySession session;
  // A non-zero code from OpenRegistry is returned as is, and no snapshot is taken.
  if (int code = OpenRegistry("list", parsed, false, session)) return code;
  host::hive::StoredRegistry registry = host::hive::SnapshotRegistry();
  // empty lives until Run returns, so root stays valid. A snapshot without HKEY_CLASSES_ROOT gives
  // empty lists, not an error.
  const StoredKey empty{};
  const StoredKey& root = ClassesRoot(registry, empty);
  // "all" keeps both lists; "classes" drops type libraries and "typelibs" drops classes.
  const bool classes = what != "typelibs", typelibs = what != "classes";
  const std::vector<ClassRow> classRows = classes ? Classes(root) : std::vector<ClassRow>{};
  const std::vector<TypeLibRow> libRows = typelibs ? TypeLibs(root) : std::vector<TypeLibRow>{};

  const std::string out = parsed.Has("json") ? JsonReport(classes, classRows, typelibs, libRows)
                                             : TextReport(classes, classRows, typelibs, libRows);
  // The write's count is not checked here; FinishOutput's flush and error check decide the exit
  // code.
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
