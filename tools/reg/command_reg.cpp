// velmor reg export / import: the registry as regedit's text.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/host/host_owners.h"
#include "platform/host/registry/hive_mount.h"
#include "platform/host/registry/registry_snapshot.h"

#include "platform/host/registry/registry_walk.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/common/out_of_memory.h"
#include "tools/common/progress.h"
#include "tools/common/report_spool.h"
#include "tools/reg/command_reg_edit.h"
#include "tools/reg/reg_import.h"
#include "tools/reg/reg_switches.h"
#include "tools/registry/hive_mounts.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/reg_text.h"
#include "tools/registry/registry_choice.h"

namespace velmor::tools {

namespace {

using host::registry::StoredKey;

// Where an export goes: standard output, or FILE (reg.exe's `reg export KEY FILE`). Nothing
// of it is delivered until the whole was read, so that a read that meets damage half way
// through a hive leaves nothing behind: text for standard output is held back (ReportSpool),
// and FILE is written beside it and renamed over it only when whole.
class ExportTarget {
 public:
  ~ExportTarget() {
    // An export that did not finish leaves no half-written file behind.
    file.Reset();
    if (!temporary.empty()) std::remove(temporary.c_str());
  }
  // kExitOk, or the exit code with its line printed.
  int Open(const char* command, const std::string& path, bool overwrite) {
    if (path.empty()) return kExitOk;
    if (int code = CheckOutputFile(command, path, overwrite)) return code;
    target = path;
    temporary = path + ".velmor-new";
    file.Reset(std::fopen(temporary.c_str(), "wb"));
    if (!file) {
      temporary.clear();
      return InputError(command, path, "cannot be written (" + FileErrorText(errno) + ")");
    }
    return kExitOk;
  }
  // Takes `bytes` and leaves it empty.
  void Write(std::string& bytes) {
    if (!file) {
      spool.Take(bytes);
      return;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.Get()) != bytes.size()) failed = true;
    bytes.clear();
  }
  // kExitOk once everything reached the file (or standard output), else the failure's line.
  int Close(const char* command) {
    if (!file) {
      if (!spool.Deliver(stdout)) return CommandError(command, kExitFailed, "cannot write the output");
      return FinishOutput(command);
    }
    const bool written = !failed && std::fflush(file.Get()) == 0 && fsync(fileno(file.Get())) == 0;
    const bool closed = file.Close() == 0;
    if (!written || !closed || std::rename(temporary.c_str(), target.c_str()) != 0)
      return CommandError(command, kExitFailed,
                          target + ": cannot write the export (" + FileErrorText(errno) + ")");
    temporary.clear();
    return kExitOk;
  }

 private:
  ReportSpool spool;
  host::UniqueFile file;
  std::string target, temporary;
  bool failed = false;
};

// `key` (named `path`) and every key below it as registry text, a key at a time as the walk
// reaches it, handed to `emit` a piece at a time.
void PrintTree(HKEY key, const std::string& path, std::string& out,
               const std::function<void(std::string&)>& emit) {
  WalkPaths paths(path);
  host::registry::WalkKeys(key, [&](const host::registry::WalkedKey& walked) {
    PrintRegKeyAlone(paths.Of(walked), walked.values, out);
    if (out.size() >= (1u << 20)) emit(out);
    return true;
  });
}

int Export(const std::vector<std::string>& args) {
  const char* command = "reg export";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"utf16", "force", "quiet", "salvage"}, {"registry", "hive"}, 0, 2, parsed, error))
    return UsageError(command, error);
  RootName root{};
  std::vector<std::u16string> names;
  // With --hive the whole export is the file's tree.
  const bool whole = parsed.positional.empty() && !parsed.Has("hive");
  const std::string given = parsed.positional.empty() ? std::string() : parsed.positional[0];
  std::string keyText;
  if (!whole &&
      (!HiveKeyArgument(parsed, given, keyText, error) || !ParseKeyPath(TrimKeyPath(keyText), root, names, error)))
    return InputError(command, given, error);
  const std::string outputFile = parsed.positional.size() == 2 ? parsed.positional[1] : std::string();
  if (parsed.Has("force") && outputFile.empty()) return UsageError(command, "--force goes with an output FILE");

  const bool salvage = parsed.Has("salvage");
  RegistrySession session;
  if (salvage) session.Salvage();
  if (int code = OpenRegistry(command, parsed, false, session)) return code;
  UniqueKey key;
  std::string path;
  if (!whole) {
    if (int failed = OpenExistingKey(command, root, names, key, path, salvage)) return failed;
  }
  ExportTarget target;
  if (int code = target.Open(command, outputFile, parsed.Has("force"))) return code;

  // Printed a piece at a time as the keys are read; the text reaches its target only once the
  // whole was read, after the progress line is gone.
  Progress progress(command, !parsed.Has("quiet"));
  progress.Stage(outputFile.empty() ? "exporting" : "writing " + outputFile, "MiB");
  const bool utf16 = parsed.Has("utf16");
  bool first = true;
  uint64_t written = 0;
  auto emit = [&](std::string& text) {
    written += text.size();
    progress.Update(written >> 20);
    if (utf16) {
      std::string wide = RegeditUtf16(text, first);
      text.clear();
      target.Write(wide);
    } else {
      target.Write(text);
    }
    first = false;
  };
  std::string out = RegTextHeader();
  if (whole) {
    for (const host::registry::StoredRoot& stored : host::registry::StoredRoots())
      PrintTree(stored.key, stored.name, out, emit);
  } else {
    PrintTree(key.Get(), path, out, emit);
  }
  progress.Finish();
  if (int damaged = CheckDamage(command, salvage)) return damaged;
  emit(out);
  return target.Close(command);
}

// The file to import, open for reading a piece at a time; standard input for "-".
struct ImportFile {
  [[nodiscard]] bool Open(const std::string& path, std::string& error) {
    if (path == "-") {
      file = stdin;
      return true;
    }
    struct stat st;
    if (!StatInputFile(path, st, error)) return false;
    opened.Reset(std::fopen(path.c_str(), "rb"));
    if (!opened) {
      error = path + ": cannot open";
      return false;
    }
    file = opened.Get();
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // The file's size, 0 for standard input (whose end is not known ahead).
  uint64_t Size() const { return size; }
  uint64_t size = 0;
  std::FILE* file = nullptr;  // the file opened, or standard input
  host::UniqueFile opened;
};

// With --hive the text's keys all lie below one HKEY_LOCAL_MACHINE\NAME, which stands for
// the file's root whatever NAME is (an export of another copy of the hive, say); anything
// else has no place in the file and would be lost on the way.
struct HiveImportRoot {
  // The key --hive names (HKEY_LOCAL_MACHINE\NAME by default).
  [[nodiscard]] bool Parse(const Arguments& parsed, std::string& error) {
    std::string key;
    return HiveKeyArgument(parsed, "", key, error) && ParseKeyPath(key, root, names, error);
  }
  // Puts a key of the text at its place in the hive; false with `error` for a key that has none.
  [[nodiscard]] bool Place(RegKeyChange& change, RegTextError& error) {
    if (top.empty() && !change.names.empty()) top = change.names[0];
    if (change.root.key != root.key || change.names.empty() || !SameKeyName(change.names[0], top) ||
        (change.remove && change.names.size() == 1)) {
      error.line = change.line;
      error.message =
          "with --hive every key must lie below one key HKEY_LOCAL_MACHINE\\NAME, which stands for the hive's "
          "root (nothing was imported)";
      return false;
    }
    change.names[0] = names[0];
    return true;
  }
  RootName root{};
  std::vector<std::u16string> names;
  std::u16string top;  // the NAME of the text's first key
};

// The one line for a text that did not go in whole: a key outside the hive and a text that
// cannot be read are bad input; a change the registry refused is a failure.
int ImportFailed(const std::string& file, const RegTextError& error, bool outside, bool refused) {
  const std::string line = file + ":" + std::to_string(error.line);
  if (outside) return InputError("reg import", line, error.message);
  if (refused)
    return CommandError("reg import", kExitFailed, line + ": " + error.message + " (nothing was imported)");
  return InputError("reg import", error.line ? line : file, error.message);
}

int Import(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"quiet"}, {"registry", "hive", "codepage"}, 1, 1, parsed, error))
    return UsageError("reg import", error);
  UINT codePage = CP_ACP;
  if (!CodePageOption(parsed.Value("codepage"), parsed.Has("codepage"), codePage, error))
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
  Progress progress("reg import", !parsed.Has("quiet"));
  progress.Stage("reading " + file);
  const uint64_t size = input.Size();
  uint64_t consumed = 0, keys = 0;
  RegTextInput read = [&](char* into, size_t room) -> long {
    size_t got = std::fread(into, 1, room, input.file);
    consumed += got;
    progress.Update(keys, consumed, size);
    return got == 0 && std::ferror(input.file) ? -1 : static_cast<long>(got);
  };
  const bool hive = parsed.Has("hive");
  HiveImportRoot hiveRoot;
  if (hive && !hiveRoot.Parse(parsed, error)) return CommandError("reg import", kExitUsage, error);
  bool outside = false, refused = false;
  RegTextSink apply = [&](RegKeyChange& change, RegTextError& applyError) {
    if (hive && !hiveRoot.Place(change, applyError)) {
      outside = true;
      return false;
    }
    refused = !ApplyRegChange(change, applyError);
    progress.Update(++keys, consumed, size);
    return !refused;
  };
  RegTextError textError;
  Activity importing("import " + file);
  const bool wholeText = ReadRegText(read, apply, textError, codePage);
  if (wholeText) {
    progress.Stage("saving", "keys");
    if (!session.Save(error)) {
      progress.Finish();
      return CommandError("reg import", kExitFailed, error);
    }
  }
  progress.Finish();
  return wholeText ? kExitOk : ImportFailed(file, textError, outside, refused);
}

// `reg load KEY FILE`: remembers the mount in the table beside velmor's hive, after trying it
// (a file that does not mount is refused now, not at the next command).
int Load(const std::vector<std::string>& args) {
  const char* command = "reg load";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry"}, 2, 2, parsed, error)) return UsageError(command, error);
  HiveMount mount;
  if (!ParseMountKey(parsed.positional[0], mount.parent, mount.name, error))
    return CommandError(command, kExitUsage, error);
  const std::string& file = parsed.positional[1];
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored))
    return InputError(command, file, std::filesystem::exists(file, ignored) ? "is not a file" : "does not exist");
  mount.file = AbsoluteFile(file);

  RegistrySession session;
  session.LeaveMountsAlone();
  if (int code = OpenRegistry(command, parsed, true, session)) return code;
  std::vector<HiveMount> table = session.Mounts();
  const std::string keyText = MountKeyText(mount);
  for (const HiveMount& other : table) {
    if (other.parent == mount.parent && SameKeyName(other.name, mount.name))
      return CommandError(command, kExitUsage, keyText + " is already loaded (from " + other.file + ")");
    if (other.file == mount.file)
      return CommandError(command, kExitUsage, file + " is already loaded as " + MountKeyText(other));
  }
  if (UniqueKey existing;
      RegOpenKeyExW(mount.parent, mount.name.c_str(), 0, KEY_READ, existing.Out()) == ERROR_SUCCESS)
    return CommandError(command, kExitUsage, keyText + " already exists in the registry");
  host::hive::HiveLock fileLock;
  if (!fileLock.Acquire(mount.file, false, error)) return CommandError(command, kExitUsage, error);
  host::hive::HiveOpening opening;
  if (!host::hive::MountHive(mount.parent, mount.name, mount.file, error, &opening))
    return error.compare(0, mount.file.size(), mount.file) == 0 ? CommandError(command, kExitUsage, error)
                                                                : InputError(command, file, error);
  if (std::string note = RecoveryNote(mount.file, opening.recovery); !note.empty())
    PrintLine("velmor " + std::string(command) + ": " + note);
  host::hive::UnmountHive(mount.parent, mount.name, error);
  // Loaded all the same, with a warning; it is not written.
  if (int damaged = CheckDamage(command, false)) return damaged;
  // A registry that does not exist yet is made now, fresh, as every command that changes it
  // makes it: the mount belongs to it, and the commands after this one read it.
  if (!std::filesystem::exists(session.Path(), ignored) && !host::hive::SaveRegistry(session.Path(), error))
    return CommandError(command, kExitFailed, error);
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
  if (!ParseMountKey(parsed.positional[0], parent, name, error)) return CommandError(command, kExitUsage, error);
  RegistrySession session;
  session.LeaveMountsAlone();
  if (int code = OpenRegistry(command, parsed, true, session)) return code;
  std::vector<HiveMount> table = session.Mounts();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].parent != parent || !SameKeyName(table[i].name, name)) continue;
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
    if (!WriteMountTable(session.Path(), table, error)) return CommandError(command, kExitFailed, error);
    return kExitOk;
  }
  return CommandError(command, kExitUsage,
                      parsed.positional[0] + " is not loaded (velmor reg load KEY FILE loads a hive)");
}

// `reg path`: where the registry is, so that a script can name the file (reg compare takes
// it) without knowing the rules for the default.
int Path(const std::vector<std::string>& args) {
  const char* command = "reg path";
  Arguments parsed;
  std::string error, path;
  if (!ParseArguments(args, {}, {"registry"}, 0, 0, parsed, error)) return UsageError(command, error);
  if (!HivePathOption(parsed, path, error)) return UsageError(command, error);
  std::printf("%s\n", AbsoluteFile(path.empty() ? host::hive::DefaultHivePath() : path).c_str());
  return FinishOutput(command);
}

// reg.exe's subcommands that velmor has no operation for, and what does the job here.
const struct {
  const char* name;
  const char* instead;
} kInstead[] = {
    {"copy", "export the key (velmor reg export KEY FILE), change its key names and import it"},
    {"restore", "import a key's text (velmor reg import FILE), or load a hive file as a key (velmor reg load)"},
    {"flags", "velmor's registry has no virtualization flags"},
};

int Run(const std::vector<std::string>& args) {
  const char* kExpected = "(expected query, add, delete, export, import, compare, save, load, unload or path)";
  if (args.empty()) return UsageError("reg", std::string("missing subcommand ") + kExpected);
  // reg.exe's subcommand names are taken in any letter case, as it takes them.
  std::string name;
  for (char c : args[0]) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    int (*run)(const std::vector<std::string>&);
  } kSubcommands[] = {
      {"query", RegQuery},     {"add", RegAdd},   {"delete", RegDelete}, {"export", Export}, {"import", Import},
      {"compare", RegCompare}, {"save", RegSave}, {"load", Load},        {"unload", Unload}, {"path", Path},
  };
  for (const auto& subcommand : kSubcommands) {
    if (name != subcommand.name) continue;
    const std::string label = "reg " + name;
    StartMemoryReporting(label.c_str());
    std::vector<std::string> rest;
    std::string error;
    if (!ExpandRegSwitches(name, std::vector<std::string>(args.begin() + 1, args.end()), rest, error))
      return UsageError(label.c_str(), error);
    return subcommand.run(rest);
  }
  for (const auto& entry : kInstead)
    if (name == entry.name) return UsageError("reg", "velmor has no reg " + name + ": " + entry.instead);
  return UsageError("reg", "unknown subcommand '" + args[0] + "' " + kExpected);
}

}  // namespace

extern const Command kRegCommand = {
    "reg",
    "read and edit the registry: query, add, delete, export, import, compare, save, load, unload, path",
    "usage: velmor reg query [--registry FILE | --hive HIVE] KEY [--value NAME] [--recurse]\n"
    "                        [--type TYPE] [--separator C] [--type-numbers | --json]\n"
    "       velmor reg query [--registry FILE | --hive HIVE] KEY --find PATTERN [--in-keys]\n"
    "                        [--in-names] [--in-data] [--case-sensitive] [--exact] [--recurse] [--json]\n"
    "       velmor reg add [--registry FILE | --hive HIVE] KEY [--value NAME [--type TYPE]\n"
    "                      [--data DATA] [--separator C]] [--force]\n"
    "       velmor reg delete [--registry FILE | --hive HIVE] KEY [--value NAME | --all-values] [--force]\n"
    "       velmor reg export [--registry FILE | --hive HIVE] [--utf16] [--salvage] [--quiet]\n"
    "                         [KEY [FILE [--force]]]\n"
    "       velmor reg import [--registry FILE | --hive HIVE] [--codepage N] [--quiet] FILE.reg\n"
    "       velmor reg compare [--show all|differences|matches|none] [--exit-code | --quiet]\n"
    "                          [--json] [--codepage N] FILE1 FILE2\n"
    "       velmor reg save [--registry FILE] KEY OUTPUT [--force]\n"
    "       velmor reg save --hive HIVE [KEY] OUTPUT [--force]\n"
    "       velmor reg load [--registry FILE] KEY HIVE\n"
    "       velmor reg unload [--registry FILE] KEY\n"
    "       velmor reg path [--registry FILE]\n"
    "\n"
    "KEY starts with a root: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,\n"
    "HKEY_USERS, HKEY_CURRENT_CONFIG, or HKCR, HKCU, HKLM, HKU, HKCC; a backslash at its\n"
    "end is ignored. Names are matched without regard to letter case.\n"
    "\n"
    "reg.exe's switches are taken too, in any letter case, where velmor has the operation:\n"
    "/v NAME (--value), /ve (the default value), /t (--type), /d (--data), /s (query:\n"
    "--recurse; add: --separator), /se (--separator), /f (add, delete: --force; query:\n"
    "--find), /k, /v without a name, /d (query: --in-keys, --in-names, --in-data), /c, /e,\n"
    "/z, /va (--all-values), /y (--force), /oa /od /os /on (--show all, differences,\n"
    "matches, none). velmor never asks before it overwrites or deletes a key or value, so\n"
    "add's and delete's --force changes nothing but the reg.exe habit; export and save\n"
    "replace a FILE that exists only with --force (/y).\n"
    "\n"
    "query prints the key's values (name, type, data) and its subkeys' names; --value one\n"
    "value only (with --recurse: that value in every key of the subtree), --recurse the whole\n"
    "subtree, --type values of that type only, --type-numbers the type's number beside its\n"
    "name. (Default) is the key's unnamed value; a multi-string's parts are joined by \\0, or\n"
    "by --separator C. --find PATTERN searches the key's values and its subkeys' names (with\n"
    "--recurse the whole subtree) for PATTERN, '*' any run of characters and '?' any one:\n"
    "anywhere in a name or data, or the whole of it with --exact; in key names, value names\n"
    "and data, or where --in-keys, --in-names, --in-data say; letter case aside unless\n"
    "--case-sensitive. It prints each key that matched with its matching values, then \"End of\n"
    "search: N match(es) found.\"; a search that finds nothing exits 1. --json prints one JSON\n"
    "object: {key, values [{name, type, data}], subkeys [...]}, or for a search {key, find,\n"
    "matches [{key, keyMatches, values}], count}.\n"
    "\n"
    "add creates KEY (with any missing keys above it) and, with --value, sets a value:\n"
    "--value \"\" is the default value; TYPE is REG_SZ (the default), REG_EXPAND_SZ,\n"
    "REG_MULTI_SZ (strings separated by \\0, or by --separator C), REG_DWORD or REG_QWORD\n"
    "(decimal, or hex with 0x; 0 when no --data is given), REG_BINARY or REG_NONE (hex\n"
    "digits, two per byte), in any letter case.\n"
    "\n"
    "delete removes KEY with its whole subtree, with --value just that value, with\n"
    "--all-values every value of KEY (its subkeys stay).\n"
    "\n"
    "export prints the whole registry, or the subtree at KEY, in the text form regedit\n"
    "writes (\"Windows Registry Editor Version 5.00\"), as UTF-8 with LF line ends: keys in\n"
    "sorted order, each key's default value (@=) first, strings quoted, dword:xxxxxxxx, other\n"
    "data as hex: or hex(t):, string types there as UTF-16LE bytes, as the registry keeps\n"
    "them. --utf16 writes UTF-16LE with a byte-order mark and CR LF line ends, as regedit\n"
    "does. Given FILE after KEY, it writes FILE instead of standard output; a FILE that\n"
    "exists is overwritten only with --force. Nothing is written until the whole was read:\n"
    "an export that fails leaves no text and no FILE. --salvage reads a damaged hive as far\n"
    "as it can be read: every key and value that can be reached is exported, and each\n"
    "damaged place is named on standard error (exit 0).\n"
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
    "unless NO_COLOR is set. --show all adds what is the same on both sides (= lines),\n"
    "--show matches shows only that, --show none nothing. It exits 0\n"
    "whether or not they differ (\"no differences\" when they do not), except with --exit-code,\n"
    "--quiet or --show none: then 0 when they are the same and 1 when they differ, as diff(1)\n"
    "and git diff --exit-code answer (2 stays bad usage or an unreadable file). --quiet prints\n"
    "nothing. --json prints one JSON object: {first, second, differ, changes [{change, key,\n"
    "name, type, oldType, old, new}]}, a value's fields only for a value's change.\n"
    "\n"
    "save writes KEY and everything below it to OUTPUT as a new hive file whose root is KEY,\n"
    "as reg.exe's save does; with --hive and no KEY, the hive itself, in its own layout, as\n"
    "Windows would load it (its transaction logs applied). An OUTPUT that exists is replaced\n"
    "only with --force.\n"
    "\n"
    "A hive Windows had not finished writing (a copy of a running or powered-off system's) has\n"
    "its newest changes in the transaction logs beside it (HIVE.LOG1 and HIVE.LOG2, or HIVE.LOG):\n"
    "every command applies them as Windows does when it loads the hive, and says so. Without\n"
    "usable logs such a hive is read with a warning, and never written.\n"
    "\n"
    "load mounts HIVE, a registry hive file of any system (a Windows SOFTWARE or SYSTEM hive,\n"
    "a user's NTUSER.DAT), as KEY, HKLM\\NAME or HKU\\NAME, as reg.exe's load does. The mount\n"
    "is remembered beside the registry (in FILE.mounts): every later command sees the hive's\n"
    "keys under KEY and writes what it changes there back into HIVE, in its own layout.\n"
    "unload forgets the mount; HIVE keeps every change already made. Loading a KEY or a\n"
    "HIVE twice, a KEY that exists, a file that is not a hive, and unloading a KEY that is\n"
    "not loaded are refused (exit 2). A mounted HIVE whose file has gone is left out with a\n"
    "warning until it is back or unloaded.\n"
    "\n"
    "path prints the registry's file: --registry FILE, else the default one (whether or not\n"
    "it exists yet).\n"
    "\n"
    "import, export and compare show a progress line on standard error when the work takes\n"
    "more than a second and standard error is a terminal; --quiet leaves it out.\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "  --hive HIVE       work on the hive file HIVE alone, without velmor's registry: KEY is a\n"
    "                    path inside it (none, or \"\", for its root) or a key as shown, and keys\n"
    "                    are shown and exported as HKEY_LOCAL_MACHINE\\NAME\\..., NAME the\n"
    "                    file's name up to its first '.' (SOFTWARE, SYSTEM, NTUSER), where\n"
    "                    Windows shows them\n"
    "                    (an import with --hive takes the text's keys below one such name);\n"
    "                    add and import start a HIVE that does not exist as an empty hive\n"
    "  --codepage N      the ANSI code page REGEDIT4 text was written in (default: the active\n"
    "                    one, UTF-8 here)\n"
    "\n"
    "A hive damaged in a way a strict reader (libhivex) refuses is read with a warning and\n"
    "never written: a command that would change it stops before it starts (exit 2).\n"
    "\n"
    "exit status: 0 done; 1 the key or value is not there, a search found nothing, the\n"
    "registry refused a change, or (compare --exit-code) the two differ; 2 bad usage, an\n"
    "unreadable or wrong file, or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor reg query 'HKCR\\CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}' --recurse\n"
    "  velmor reg add 'HKCU\\Software\\Example' --value Count --type REG_DWORD --data 3\n"
    "  velmor reg add HKCU\\Software\\Example /v Count /t REG_DWORD /d 3 /f\n"
    "  velmor reg query HKCR /f NIVO /k /s\n"
    "  velmor reg export > backup.reg && velmor reg import --registry copy.hiv backup.reg\n"
    "  velmor reg export --hive SOFTWARE 'Microsoft\\Windows NT\\CurrentVersion'\n"
    "  velmor reg compare --exit-code backup.reg \"$(velmor reg path)\"\n"
    "  velmor reg import --codepage 1252 settings-from-regedit4.reg\n"
    "  velmor reg load 'HKLM\\OFFLINE' /mnt/win/Windows/System32/config/SOFTWARE\n"
    "  velmor reg save --hive NTUSER.DAT recovered.dat\n",
    Run,
};

}  // namespace velmor::tools
