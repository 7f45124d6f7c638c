// velmor reg export / import: the registry as regedit's text.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "tools/command.h"
#include "tools/command_reg_edit.h"
#include "tools/reg_import.h"
#include "tools/reg_text.h"
#include "platform/host/text_unicode.h"
#include "tools/hresult_names.h"
#include "tools/key_lookup.h"
#include "tools/registry_choice.h"

namespace velmor::tools {

namespace {

using host::registry::StoredKey;

int NoSuchKey(const std::string& path) {
  return OperationFailed("reg export", "no key " + path,
                         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

int Export(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"utf16"}, {"registry"}, 0, 1, parsed, error))
    return UsageError("reg export", error);
  RootName root{};
  std::vector<std::u16string> names;
  if (!parsed.positional.empty() &&
      !ParseKeyPath(TrimKeyPath(parsed.positional[0]), root, names, error))
    return InputError("reg export", parsed.positional[0], error);

  RegistrySession session;
  host::hive::StoredRegistry registry;
  if (int code = ReadRegistry("reg export", parsed, session, registry)) return code;

  std::string path;
  const StoredKey* key = nullptr;
  if (!parsed.positional.empty() && !(key = FindStoredKey(registry, root, names, path)))
    return NoSuchKey(parsed.positional[0]);

  // Written a piece at a time as it is printed, so the text is never held whole.
  const bool utf16 = parsed.Has("utf16");
  bool first = true;
  auto emit = [&](std::string& text) {
    if (utf16) {
      std::string wide = RegeditUtf16(text, first);
      std::fwrite(wide.data(), 1, wide.size(), stdout);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    first = false;
    text.clear();
  };
  std::string out = RegTextHeader();
  if (key == nullptr) {
    for (const StoredKey& top : registry.subkeys)
      PrintRegKey(top, host::text::Utf16ToUtf8Lossy(top.name), out, emit);
  } else {
    PrintRegKey(*key, path, out, emit);
  }
  emit(out);
  return FinishOutput();
}

// The file to import, open for reading a piece at a time; standard input for "-".
struct ImportFile {
  ~ImportFile() {
    if (file != nullptr && file != stdin) std::fclose(file);
  }
  bool Open(const std::string& path, std::string& error) {
    if (path == "-") {
      file = stdin;
      return true;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      error = path + ": " + FileErrorText(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      error = path + ": is a folder";
      return false;
    }
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) error = path + ": cannot open";
    return file != nullptr;
  }
  std::FILE* file = nullptr;
};

int Import(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry"}, 1, 1, parsed, error))
    return UsageError("reg import", error);
  const std::string& given = parsed.positional[0];
  const std::string file = given == "-" ? "standard input" : given;
  ImportFile input;
  if (!input.Open(given, error)) return CommandError("reg import", kExitUsage, error);

  RegistrySession session;
  if (int code = OpenRegistry("reg import", parsed, true, session)) return code;
  // Each key is applied as soon as it is read, so that neither the text nor the changes it
  // asks for are held whole. The registry is saved only when the whole text was read and
  // applied: a text with an error changes nothing on disk.
  RegTextInput read = [&input](char* into, size_t room) -> long {
    size_t got = std::fread(into, 1, room, input.file);
    return got == 0 && std::ferror(input.file) ? -1 : static_cast<long>(got);
  };
  bool refused = false;
  RegTextSink apply = [&refused](RegKeyChange& change, RegTextError& applyError) {
    refused = !ApplyRegChange(change, applyError);
    return !refused;
  };
  RegTextError textError;
  if (!ReadRegText(read, apply, textError)) {
    if (refused)
      return CommandError("reg import", kExitFailed, file + ":" + std::to_string(textError.line) + ": " +
                                                         textError.message + " (nothing was imported)");
    std::string where = textError.line ? file + ":" + std::to_string(textError.line) : file;
    return InputError("reg import", where, textError.message);
  }
  if (!session.Save(error)) return CommandError("reg import", kExitFailed, error);
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  const char* kExpected = "(expected export, import, query, add, delete or compare)";
  if (args.empty()) return UsageError("reg", std::string("missing subcommand ") + kExpected);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "export") return Export(rest);
  if (args[0] == "import") return Import(rest);
  if (args[0] == "query") return RegQuery(rest);
  if (args[0] == "add") return RegAdd(rest);
  if (args[0] == "delete") return RegDelete(rest);
  if (args[0] == "compare") return RegCompare(rest);
  return UsageError("reg", "unknown subcommand '" + args[0] + "' " + kExpected);
}

}  // namespace

extern const Command kRegCommand = {
    "reg",
    "read and edit the registry: query, add, delete, export, import, compare",
    "usage: velmor reg query [--registry FILE] KEY [--value NAME] [--recurse]\n"
    "       velmor reg add [--registry FILE] KEY [--value NAME [--type TYPE] [--data DATA]]\n"
    "       velmor reg delete [--registry FILE] KEY [--value NAME]\n"
    "       velmor reg export [--registry FILE] [--utf16] [KEY]\n"
    "       velmor reg import [--registry FILE] FILE.reg\n"
    "       velmor reg compare FILE1 FILE2\n"
    "\n"
    "KEY starts with a root: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,\n"
    "HKEY_USERS, HKEY_CURRENT_CONFIG, or HKCR, HKCU, HKLM, HKU, HKCC; a backslash at its\n"
    "end is ignored. Names are matched without regard to letter case.\n"
    "\n"
    "query prints the key's values (name, type, data) and its subkeys' names; --value one\n"
    "value only, --recurse the whole subtree. (Default) is the key's unnamed value.\n"
    "\n"
    "add creates KEY (with any missing keys above it) and, with --value, sets a value:\n"
    "--value \"\" is the default value; TYPE is REG_SZ (the default), REG_EXPAND_SZ,\n"
    "REG_MULTI_SZ (strings separated by \\0), REG_DWORD or REG_QWORD (decimal, or hex\n"
    "with 0x), REG_BINARY or REG_NONE (hex digits, two per byte).\n"
    "\n"
    "delete removes KEY with its whole subtree, or with --value just that value.\n"
    "\n"
    "export prints the whole registry, or the subtree at KEY, in the text form regedit\n"
    "writes (\"Windows Registry Editor Version 5.00\"), as UTF-8 with LF line ends: keys in\n"
    "sorted order, @= for a key's default value, strings quoted, dword:xxxxxxxx, other data\n"
    "as hex: or hex(t):, string types there as UTF-16LE bytes, as the registry keeps them.\n"
    "--utf16 writes UTF-16LE with a byte-order mark and CR LF line ends, as regedit does.\n"
    "\n"
    "import merges such text into the registry (UTF-8 or UTF-16 with a byte-order mark;\n"
    "REGEDIT4 files in the ANSI code page; - reads standard input): [KEY] creates a key,\n"
    "[-KEY] deletes it with its subtree, \"name\"=- deletes a value. A file with an error\n"
    "changes nothing; the message names the file and line.\n"
    "\n"
    "compare prints what differs from FILE1 to FILE2 (+ only in FILE2, - only in FILE1,\n"
    "~ changed), each a hive or .reg text; where one is text, only the keys it names are\n"
    "compared. Colour on a terminal, unless NO_COLOR is set. Exit 0 whether or not they\n"
    "differ (\"no differences\" when they do not).\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 done; 1 the key or value is not there, or the registry refused a change;\n"
    "2 bad usage, an unreadable or wrong file, or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor reg query 'HKCR\\CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}' --recurse\n"
    "  velmor reg add 'HKCU\\Software\\Example' --value Count --type REG_DWORD --data 3\n"
    "  velmor reg export > backup.reg && velmor reg import --registry copy.hiv backup.reg\n",
    Run,
};

}  // namespace velmor::tools
