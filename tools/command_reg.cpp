// velmor reg export / import: the registry as regedit's text.
#include <cstdio>

#include "tools/command.h"
#include "tools/reg_import.h"
#include "tools/reg_text.h"
#include "tools/registry_session.h"
#include "platform/host/text_unicode.h"

namespace velmor::tools {

namespace {

using host::registry::StoredKey;

int Export(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"utf16"}, {"registry"}, 0, 1, parsed, error))
    return UsageError("reg export", error);
  RootName root{};
  std::vector<std::u16string> names;
  if (!parsed.positional.empty() && !ParseKeyPath(parsed.positional[0], root, names, error))
    return UsageError("reg export", error);

  RegistrySession session;
  if (!session.Open(parsed.Value("registry"), false, error)) return Fail(kExitUsage, error);
  host::hive::StoredRegistry registry = host::hive::SnapshotRegistry();

  std::string out = RegTextHeader();
  if (parsed.positional.empty()) {
    for (const StoredKey& top : registry.subkeys) out += PrintRegKey(top, host::text::Utf16ToUtf8Lossy(top.name));
  } else {
    const StoredKey* key = nullptr;
    for (const StoredKey& top : registry.subkeys)
      if (host::text::Utf16ToUtf8Lossy(top.name) == root.longName) key = &top;
    if (!key) return Fail(kExitUsage, "no such key: " + parsed.positional[0]);
    std::string path = root.longName;
    for (const std::u16string& name : names) {
      const StoredKey* child = nullptr;
      for (const StoredKey& sub : key->subkeys)
        if (SameKeyName(sub.name, name)) child = &sub;
      if (!child) return Fail(kExitUsage, "no such key: " + parsed.positional[0]);
      key = child;
      path += "\\" + host::text::Utf16ToUtf8Lossy(key->name);
    }
    out += PrintRegKey(*key, path);
  }
  if (parsed.Has("utf16")) out = RegeditUtf16(out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FinishOutput();
}

int Import(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry"}, 1, 1, parsed, error))
    return UsageError("reg import", error);
  const std::string& file = parsed.positional[0];
  std::string text;
  if (!ReadFile(file, text, error)) return Fail(kExitUsage, error);
  std::vector<RegKeyChange> changes;
  RegTextError textError;
  if (!ParseRegText(text, changes, textError)) {
    std::string where = textError.line ? file + ":" + std::to_string(textError.line) : file;
    return Fail(kExitUsage, where + ": " + textError.message);
  }

  RegistrySession session;
  if (!session.Open(parsed.Value("registry"), true, error)) return Fail(kExitUsage, error);
  if (!ApplyRegChanges(changes, textError))
    return Fail(kExitFailed, file + ":" + std::to_string(textError.line) + ": " + textError.message +
                                 " (nothing was imported)");
  if (!session.Save(error)) return Fail(kExitFailed, error);
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("reg", "expected 'export' or 'import'");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "export") return Export(rest);
  if (args[0] == "import") return Import(rest);
  return UsageError("reg", "unknown subcommand '" + args[0] + "' (expected 'export' or 'import')");
}

}  // namespace

extern const Command kRegCommand = {
    "reg",
    "export the registry as .reg text, or import such text",
    "usage: velmor reg export [--registry FILE] [--utf16] [KEY]\n"
    "       velmor reg import [--registry FILE] FILE.reg\n"
    "\n"
    "export prints the whole registry, or the subtree at KEY, in the text form regedit\n"
    "writes (\"Windows Registry Editor Version 5.00\"), as UTF-8 with LF line ends: keys in\n"
    "sorted order, @= for a key's default value, strings quoted, dword:xxxxxxxx, other data\n"
    "as hex: or hex(t):, string types there as UTF-16LE bytes, as the registry keeps them.\n"
    "--utf16 writes UTF-16LE with a byte-order mark and CR LF line ends, as regedit does.\n"
    "KEY starts with a root: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,\n"
    "HKEY_USERS, HKEY_CURRENT_CONFIG, or HKCR, HKCU, HKLM, HKU, HKCC.\n"
    "\n"
    "import merges such text into the registry (UTF-8 or UTF-16 with a byte-order mark;\n"
    "REGEDIT4 files in the ANSI code page): [KEY] creates a key, [-KEY] deletes it\n"
    "with its subtree, \"name\"=- deletes a value. A file with an error changes nothing;\n"
    "the message names the file and line.\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 done, 1 the registry refused a change, 2 bad usage, an unreadable or\n"
    "wrong file, or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor reg export 'HKCR\\CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}'\n"
    "  velmor reg export > backup.reg && velmor reg import --registry copy.hiv backup.reg\n",
    Run,
};

}  // namespace velmor::tools
