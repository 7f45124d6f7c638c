// velmor reg export / import: the registry as regedit's text.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/host/registry/hive_mount.h"

#include "platform/host/text/text_unicode.h"
#include "tools/command.h"
#include "tools/command_reg_edit.h"
#include "tools/hive_mounts.h"
#include "tools/hresult_names.h"
#include "tools/key_lookup.h"
#include "tools/out_of_memory.h"
#include "tools/reg_import.h"
#include "tools/reg_text.h"
#include "tools/registry_choice.h"

namespace velmor::tools {

namespace {

using host::registry::StoredKey;

// A missing key is reported through OperationFailed with the Win32 file-not-found code, not as a
// usage or input error.
int NoSuchKey(const std::string& path) {
  return OperationFailed("reg export", "no key " + path, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Takes the --utf16 flag, the --registry and --hive options and at most one KEY. It resolves the
// key in a stored snapshot of the registry, then streams regedit text to standard output through
// the emit callback.
int Export(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"utf16"}, {"registry", "hive"}, 0, 1, parsed, error))
    return UsageError("reg export", error);
  RootName root{};
  std::vector<std::u16string> names;
  // With --hive the whole export is the file's tree.
  const bool whole = parsed.positional.empty() && !parsed.Has("hive");
  // With no KEY, an empty path is handed to HiveKeyArgument. When --hive was given, this is how
  // the file's root becomes the exported key.
  const std::string given = parsed.positional.empty() ? std::string() : parsed.positional[0];
  // The key is parsed only when not exporting everything. A trailing backslash is trimmed before
  // ParseKeyPath splits the text into a root and its names.
  if (!whole && !ParseKeyPath(TrimKeyPath(HiveKeyArgument(parsed, given)), root, names, error))
    return InputError("reg export", given, error);

  RegistrySession session;
  host::hive::StoredRegistry registry;
  // ReadRegistry returns zero on success; any other value is already the exit status to return.
  if (int code = ReadRegistry("reg export", parsed, session, registry)) return code;

  std::string path;
  const StoredKey* key = nullptr;
  // FindStoredKey also fills `path` with the key's printed form, which becomes the exported key
  // name. For a whole export `key` stays null and is never dereferenced.
  if (!whole && !(key = FindStoredKey(registry, root, names, path))) return NoSuchKey(given);

  // Written a piece at a time as it is printed, so the text is never held whole.
  const bool utf16 = parsed.Has("utf16");
  // True until the first piece is written, so RegeditUtf16 can tell the first piece from the rest.
  bool first = true;
  // PrintRegKey appends to the same buffer and calls this to flush it. Clearing after each write
  // keeps only the current piece in memory.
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
  // The header stays in the buffer and goes out with the first piece that is flushed.
  std::string out = RegTextHeader();
  if (whole) {
    // A whole export prints each top-level key under its own name. The name is converted lossily,
    // so invalid UTF-16 cannot stop the export.
    for (const StoredKey& top : registry.subkeys)
      PrintRegKey(top, host::text::Utf16ToUtf8Lossy(top.name), out, emit);
  } else {
    PrintRegKey(*key, path, out, emit);
  }
  // Flushes what PrintRegKey left behind. If nothing was flushed earlier, this writes the header
  // as the first piece.
  emit(out);
  return FinishOutput();
}

// The file to import, open for reading a piece at a time; standard input for "-".
struct ImportFile {
  // Only a file that Open itself opened is closed; standard input is left open.
  ~ImportFile() {
    if (file != nullptr && file != stdin) std::fclose(file);
  }
  // The stat call comes first so that a missing path reports the errno text, and a folder is
  // refused with its own message instead of failing later at a read.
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
    // Binary mode hands the bytes, UTF-16 byte-order marks included, to the text reader unchanged.
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) error = path + ": cannot open";
    return file != nullptr;
  }
  // Null until Open succeeds; the destructor relies on this.
  std::FILE* file = nullptr;
};

// Takes exactly one FILE (or "-") and the optional --codepage, --registry and --hive. The text is
// streamed through ReadRegText, which hands each key to `apply` as it is read.
int Import(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry", "hive", "codepage"}, 1, 1, parsed, error))
    return UsageError("reg import", error);
  // CP_ACP stays in force unless --codepage names another page. CodePageOption rejects a bad value
  // as a usage error.
  UINT codePage = CP_ACP;
  if (!CodePageOption(parsed.Value("codepage"), parsed.Has("codepage"), codePage, error))
    return UsageError("reg import", error);
  const std::string& given = parsed.positional[0];
  // The name used in messages. Standard input is named in words rather than as "-".
  const std::string file = given == "-" ? "standard input" : given;
  ImportFile input;
  // An unreadable or missing input file is a usage error, reported before any registry is opened.
  if (!input.Open(given, error)) return CommandError("reg import", kExitUsage, error);

  RegistrySession session;
  if (int code = OpenRegistry("reg import", parsed, true, session)) return code;
  // Each key is applied as soon as it is read, so that neither the text nor the changes it
  // asks for are held whole. The registry is saved only when the whole text was read and
  // applied: a text with an error changes nothing on disk.
  RegTextInput read = [&input](char* into, size_t room) -> long {
    // Returns the byte count, 0 at end of file, or -1 on a read error. ferror is only consulted
    // when nothing was read, so a short final read still counts as data.
    size_t got = std::fread(into, 1, room, input.file);
    return got == 0 && std::ferror(input.file) ? -1 : static_cast<long>(got);
  };
  // With --hive the text's keys all lie below one HKEY_LOCAL_MACHINE\NAME, which stands for
  // the file's root whatever NAME is (an export of another copy of the hive, say); anything
  // else has no place in the file and would be lost on the way.
  const bool hive = parsed.Has("hive");
  // The path of the hive file's own root, from an empty KEY. Its first name replaces the NAME each
  // text key starts with.
  RootName hiveRoot{};
  std::vector<std::u16string> hiveNames;
  if (hive) ParseKeyPath(HiveKeyArgument(parsed, ""), hiveRoot, hiveNames, error);
  std::u16string hiveTop;  // the NAME of the text's first key
  bool outside = false, refused = false;
  // Called once per key change. In --hive mode the first named key fixes NAME. A change is refused
  // if it has another root, has no names, uses a different NAME, or deletes NAME itself (that
  // would remove the file's root). For example, [HKEY_LOCAL_MACHINE\SOFTWARE.bak\Microsoft] has
  // names {SOFTWARE.bak, Microsoft}, and SOFTWARE.bak is swapped for the root's name before
  // applying.
  RegTextSink apply = [&](RegKeyChange& change, RegTextError& applyError) {
    if (hive) {
      if (hiveTop.empty() && !change.names.empty()) hiveTop = change.names[0];
      if (change.root.key != hiveRoot.key || change.names.empty() || !SameKeyName(change.names[0], hiveTop) ||
          (change.remove && change.names.size() == 1)) {
        outside = true;
        // The line is recorded so the message names where the text left the hive.
        applyError.line = change.line;
        applyError.message =
            "with --hive every key must lie below one key HKEY_LOCAL_MACHINE\\NAME, which stands for the hive's "
            "root (nothing was imported)";
        return false;
      }
      change.names[0] = hiveNames[0];
    }
    // `refused` tells a change the registry rejected apart from a fault in the text, since the two
    // exit differently.
    refused = !ApplyRegChange(change, applyError);
    return !refused;
  };
  RegTextError textError;
  Activity importing("import " + file);
  if (!ReadRegText(read, apply, textError, codePage)) {
    if (outside) return InputError("reg import", file + ":" + std::to_string(textError.line), textError.message);
    if (refused)
      return CommandError(
          "reg import", kExitFailed,
          file + ":" + std::to_string(textError.line) + ": " + textError.message + " (nothing was imported)");
    std::string where = textError.line ? file + ":" + std::to_string(textError.line) : file;
    return InputError("reg import", where, textError.message);
  }
  // Saving happens only after every key was applied. A failed save exits as a failure, not a usage
  // error.
  if (!session.Save(error)) return CommandError("reg import", kExitFailed, error);
  return kExitOk;
}

// `reg load KEY FILE`: remembers the mount in the table beside velmor's hive, after trying it
// (a file that does not mount is refused now, not at the next command).
int Load(const std::vector<std::string>& args) {
  // One of the two positionals names the mount key and the other the hive file; --registry picks
  // which registry's table is changed.
  const char* command = "reg load";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry"}, 2, 2, parsed, error)) return UsageError(command, error);
  HiveMount mount;
  // ParseMountKey splits KEY into the parent root handle and the single name under it.
  if (!ParseMountKey(parsed.positional[0], mount.parent, mount.name, error))
    return CommandError(command, kExitUsage, error);
  const std::string& file = parsed.positional[1];
  // The error_code overloads keep filesystem errors from throwing; any error reads as false.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored))
    return InputError(command, file, std::filesystem::exists(file, ignored) ? "is not a file" : "does not exist");
  // The duplicate check below compares this stored form against the table's entries.
  mount.file = AbsoluteFile(file);

  RegistrySession session;
  session.LeaveMountsAlone();
  // The session is opened with the mount table as it stands; the new entry joins only when the
  // table is written back.
  if (int code = OpenRegistry(command, parsed, true, session)) return code;
  std::vector<HiveMount> table = session.Mounts();
  const std::string keyText = MountKeyText(mount);
  // Refuses a second mount at the same parent and name (letter case aside) and a second mount of
  // the same file.
  for (const HiveMount& other : table) {
    if (other.parent == mount.parent && SameKeyName(other.name, mount.name))
      return CommandError(command, kExitUsage, keyText + " is already loaded (from " + other.file + ")");
    if (other.file == mount.file)
      return CommandError(command, kExitUsage, file + " is already loaded as " + MountKeyText(other));
  }
  HKEY existing = nullptr;
  // A key already present under that name would be hidden by the mount, so it is refused; the
  // probe handle is closed at once.
  if (RegOpenKeyExW(mount.parent, mount.name.c_str(), 0, KEY_READ, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    return CommandError(command, kExitUsage, keyText + " already exists in the registry");
  }
  // The lock is held through the trial mount below.
  host::hive::HiveLock fileLock;
  if (!fileLock.Acquire(mount.file, false, error)) return CommandError(command, kExitUsage, error);
  // Trial mount. An error text that begins with the absolute file path is shown as it stands; any
  // other error is reported against the file as given.
  if (!host::hive::MountHive(mount.parent, mount.name, mount.file, error))
    return error.compare(0, mount.file.size(), mount.file) == 0 ? CommandError(command, kExitUsage, error)
                                                                : InputError(command, file, error);
  // Unmounted straight away. From here on only the mount table records the hive.
  host::hive::UnmountHive(mount.parent, mount.name, error);
  session.TakeDefects(false, error);  // loaded all the same, with a warning
  // The table is written back with the new mount appended last.
  table.push_back(mount);
  if (!WriteMountTable(session.Path(), table, error)) return CommandError(command, kExitFailed, error);
  return kExitOk;
}

// `reg unload KEY`: forgets the mount. Every command already wrote its changes to the file.
int Unload(const std::vector<std::string>& args) {
  const char* command = "reg unload";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry"}, 1, 1, parsed, error)) return UsageError(command, error);
  HKEY parent = nullptr;
  std::u16string name;
  // Unload takes the same KEY form as load, so the parent and name match the table's entries.
  if (!ParseMountKey(parsed.positional[0], parent, name, error)) return CommandError(command, kExitUsage, error);
  RegistrySession session;
  session.LeaveMountsAlone();
  if (int code = OpenRegistry(command, parsed, true, session)) return code;
  std::vector<HiveMount> table = session.Mounts();
  // Only the first entry matching the parent and the name (letter case aside) is removed, and the
  // table is rewritten at once.
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].parent != parent || !SameKeyName(table[i].name, name)) continue;
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
    if (!WriteMountTable(session.Path(), table, error)) return CommandError(command, kExitFailed, error);
    return kExitOk;
  }
  // Finding no entry is a usage error, as the help text lists among the refusals.
  return CommandError(command, kExitUsage,
                      parsed.positional[0] + " is not loaded (velmor reg load KEY FILE loads a hive)");
}

int Run(const std::vector<std::string>& args) {
  const char* kExpected = "(expected export, import, query, add, delete, compare, load or unload)";
  if (args.empty()) return UsageError("reg", std::string("missing subcommand ") + kExpected);
  // The subcommand word is dropped; each handler parses only its own arguments.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string command = "reg " + args[0];
  // Memory reporting is labelled with the full subcommand, such as "reg export".
  StartMemoryReporting(command.c_str());
  if (args[0] == "export") return Export(rest);
  if (args[0] == "import") return Import(rest);
  if (args[0] == "query") return RegQuery(rest);
  if (args[0] == "add") return RegAdd(rest);
  if (args[0] == "delete") return RegDelete(rest);
  if (args[0] == "compare") return RegCompare(rest);
  if (args[0] == "load") return Load(rest);
  if (args[0] == "unload") return Unload(rest);
  return UsageError("reg", "unknown subcommand '" + args[0] + "' " + kExpected);
}

}  // namespace

// The command's name, its one-line summary, its help text and its entry point Run, which
// dispatches the subcommands.
extern const Command kRegCommand = {
    "reg",
    "read and edit the registry: query, add, delete, export, import, compare, load, unload",
    "usage: velmor reg query [--registry FILE | --hive HIVE] KEY [--value NAME] [--recurse]\n"
    "       velmor reg add [--registry FILE | --hive HIVE] KEY [--value NAME [--type TYPE] [--data DATA]]\n"
    "       velmor reg delete [--registry FILE | --hive HIVE] KEY [--value NAME]\n"
    "       velmor reg export [--registry FILE | --hive HIVE] [--utf16] [KEY]\n"
    "       velmor reg import [--registry FILE | --hive HIVE] [--codepage N] FILE.reg\n"
    "       velmor reg compare [--codepage N] FILE1 FILE2\n"
    "       velmor reg load [--registry FILE] KEY HIVE\n"
    "       velmor reg unload [--registry FILE] KEY\n"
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
    "REGEDIT4 files in the ANSI code page, UTF-8 here, or the one --codepage names, 1252\n"
    "for a file regedit wrote on a Western European Windows; - reads standard input): [KEY]\n"
    "creates a key, [-KEY] deletes it with its subtree, \"name\"=- deletes a value. A file\n"
    "with an error changes nothing; the message names the file and line.\n"
    "\n"
    "compare prints what differs from FILE1 to FILE2 (+ only in FILE2, - only in FILE1,\n"
    "~ changed), each a hive or .reg text (REGEDIT4 text in the --codepage given, as for\n"
    "import); where one is text, only the keys it names are compared. Colour on a terminal,\n"
    "unless NO_COLOR is set. Exit 0 whether or not they differ (\"no differences\" when they\n"
    "do not).\n"
    "\n"
    "load mounts HIVE, a registry hive file of any system (a Windows SOFTWARE or SYSTEM hive,\n"
    "a user's NTUSER.DAT), as KEY, HKLM\\NAME or HKU\\NAME, as reg.exe's load does. The mount\n"
    "is remembered beside the registry (in FILE.mounts): every later command sees the hive's\n"
    "keys under KEY and writes what it changes there back into HIVE, in its own layout.\n"
    "unload forgets the mount; HIVE keeps every change already made. Loading a KEY or a\n"
    "HIVE twice, a KEY that exists, a file that is not a hive, and unloading a KEY that is\n"
    "not loaded are refused (exit 2).\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "  --hive HIVE       work on the hive file HIVE alone, without velmor's registry: KEY is a\n"
    "                    path inside it (none, or \"\", for its root), and keys are shown and\n"
    "                    exported as HKEY_LOCAL_MACHINE\\NAME\\..., NAME the file's name up to\n"
    "                    its first '.' (SOFTWARE, SYSTEM, NTUSER), where Windows shows them\n"
    "                    (an import with --hive takes the text's keys below one such name);\n"
    "                    add and import start a HIVE that does not exist as an empty hive\n"
    "  --codepage N      the ANSI code page REGEDIT4 text was written in (default: the active\n"
    "                    one, UTF-8 here)\n"
    "\n"
    "A hive damaged in a way a strict reader (libhivex) refuses is read with a warning and\n"
    "never written: a command that would change it stops before it starts (exit 2).\n"
    "\n"
    "exit status: 0 done; 1 the key or value is not there, or the registry refused a change;\n"
    "2 bad usage, an unreadable or wrong file, or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor reg query 'HKCR\\CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}' --recurse\n"
    "  velmor reg add 'HKCU\\Software\\Example' --value Count --type REG_DWORD --data 3\n"
    "  velmor reg export > backup.reg && velmor reg import --registry copy.hiv backup.reg\n"
    "  velmor reg export --hive SOFTWARE 'Microsoft\\Windows NT\\CurrentVersion'\n"
    "  velmor reg import --codepage 1252 settings-from-regedit4.reg\n"
    "  velmor reg load 'HKLM\\OFFLINE' /mnt/win/Windows/System32/config/SOFTWARE\n",
    Run,
};

}  // namespace velmor::tools
