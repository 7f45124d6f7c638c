// velmor register / unregister: a registration tool's job, against the hive.
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/common/json_text.h"
#include "tools/common/progress.h"
#include "tools/modules/module_bitness.h"
#include "tools/modules/module_calls.h"
#include "tools/registration/offline_registration.h"
#include "tools/registry/diff_colour.h"
#include "tools/registry/registry_choice.h"
#include "tools/registry/registry_diff.h"

namespace velmor::tools {

namespace {

// The switches of the Windows registration tool, as its users type them.
const std::vector<std::pair<std::string, std::string>> kAliases = {
    {"/u", "--unregister"}, {"-u", "--unregister"}, {"/U", "--unregister"},
    {"/s", "--quiet"},      {"-s", "--quiet"},      {"/S", "--quiet"},
};

// A word in the shape of one of that tool's switches ("/i", "/n") that we do not take: an
// unknown option, never a file name.
bool LooksLikeSwitch(const std::string& arg) {
  // Only a slash and one letter counts, so "/i" is refused while "/tmp/x.so" or "/1" passes as a
  // file name; the aliases such as "/u" and "/s" have already been expanded by this point.
  return arg.size() == 2 && arg[0] == '/' && std::isalpha(static_cast<unsigned char>(arg[1]));
}

// Builds the whole report as one string, either one JSON object on a single line or a text block.
// The text block is the export's name with its formatted HRESULT, then one line for each change,
// then the dry-run note.
std::string Report(const char* exportName, const std::string& modulePath, HRESULT result,
                   const std::vector<RegistryChange>& changes, bool dryRun, bool json) {
  std::string out;
  if (json) {
    char code[16];
    // The buffer holds "0x", eight hex digits and the NUL, which is 11 bytes of its 16; for
    // example, S_OK gives "0x00000000".
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    out = "{\"module\": " + JsonString(modulePath) + ", \"call\": " + JsonString(exportName) +
          ", \"result\": " + JsonString(code) + ", \"resultName\": " + JsonString(HResultName(result)) +
          ", \"dryRun\": " + (dryRun ? "true" : "false") + ", \"changes\": [";
    // A separator goes before every element except the first, so two changes give "[a, b]" and
    // none gives "[]".
    for (size_t i = 0; i < changes.size(); ++i) out += (i ? ", " : "") + ChangeJson(changes[i]);
    return out + "]}\n";
  }
  out = std::string(exportName) + ": " + FormatHResult(result) + "\n";
  if (changes.empty()) out += "  (no change in the registry)\n";
  // Colour is decided for stdout, the stream the callers write this report to.
  const bool colour = UseColour(stdout);
  for (const RegistryChange& change : changes) out += "  " + ColourDiffLine(ChangeLine(change), colour) + "\n";
  if (dryRun) out += "dry run: the registry file was not written\n";
  return out;
}

// --offline-software / --offline-user with --module-path, checked: kExitOk with `target`
// filled (its hiveFile empty when neither was given), else the usage line's exit code.
int OfflineOptions(const char* command, const Arguments& parsed, const std::string& modulePath,
                   OfflineTarget& target) {
  const bool software = parsed.Has("offline-software");
  const bool user = parsed.Has("offline-user");
  // With neither offline option set, the run targets velmor's own registry, and `target` keeps its
  // empty hiveFile; --module-path alone means nothing there.
  if (!software && !user) {
    if (parsed.Has("module-path"))
      return UsageError(command, "--module-path goes with --offline-software or --offline-user");
    return kExitOk;
  }
  if (software && user) return UsageError(command, "give --offline-software or --offline-user, not both");
  // An offline run writes only the hive file, so a --registry choice would be silently ignored; it
  // is refused instead.
  if (parsed.Has("registry"))
    return UsageError(command, "an offline registration writes only into its hive; --registry does not apply");
  const std::string hive = parsed.Value(software ? "offline-software" : "offline-user");
  // The option may be present with an empty value; that is refused here, not when the file is
  // opened.
  if (hive.empty())
    return UsageError(command,
                      std::string("--offline-") + (software ? "software" : "user") + " needs a hive file");
  if (!parsed.Has("module-path"))
    return UsageError(command,
                      "an offline registration needs --module-path, the module's path on that Windows "
                      "(C:\\Program Files\\Vendor\\Torvane_VELMOR.DLL)");
  std::string error;
  // The Windows path is checked before the hive is looked at, so a bad path is reported first even
  // when the hive is missing too.
  if (!CheckWindowsModulePath(parsed.Value("module-path"), error))
    return UsageError(command, "--module-path '" + parsed.Value("module-path") + "': " + error);
  // The error_code overloads keep filesystem failures from throwing; a failing check simply reads
  // as "not a regular file".
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(hive, ignored))
    return InputError(command, hive, std::filesystem::exists(hive, ignored) ? "is not a file" : "does not exist");
  // `target` is filled only after every check has passed, so a caller that sees a usage code never
  // sees a half-filled target.
  target.hiveFile = AbsoluteFile(hive);
  target.perUser = user;
  target.windowsPath = parsed.Value("module-path");
  // modulePath is the local file that is loaded and called; windowsPath is the path the module is
  // told it has on the offline machine.
  target.modulePath = modulePath;
  return kExitOk;
}

int RunOffline(const char* command, const char* exportName, const Arguments& parsed, const OfflineTarget& target,
               bool dryRun, bool quiet, bool json) {
  // A Windows SOFTWARE hive runs to hundreds of megabytes: checking it (it is rewritten whole)
  // and saving it take a while, which a progress line shows.
  Progress progress(command, !quiet);
  progress.Stage("reading " + target.hiveFile, "");
  OfflineRegistration registration;
  std::string error;
  // Begin opens the hive writable only when this is not a dry run; its failure, a refused hive,
  // exits with the usage code 2, as the help text says.
  if (!registration.Begin(target, !dryRun, error)) {
    progress.Finish();
    return CommandError(command, kExitUsage, error);
  }
  progress.Stage(std::string("calling ") + exportName, "");
  const ExportCall call = CallModuleExport(target.modulePath, exportName);
  // A module that never ran leaves no changes to report or save.
  const std::vector<RegistryChange> lines = call.Ran() ? registration.Changes() : std::vector<RegistryChange>{};
  // As for a registration here, even a failed one is written: the hive shows what it left.
  progress.Stage("saving " + target.hiveFile, "");
  // Short-circuiting means Save runs only when the export ran, this is not a dry run and something
  // changed, so an untouched hive is never rewritten; in every skipped case `saved` is true.
  const bool saved = !call.Ran() || dryRun || lines.empty() || registration.Save(error);
  progress.Finish();
  // Said once the progress line is gone, so that neither spoils the other.
  for (const std::string& note : registration.Notes()) PrintLine("velmor " + std::string(command) + ": " + note);
  // The message names the module as the user typed it, or the absolute default path when none was
  // given.
  if (!call.Ran())
    return ExportCallFailed(command, parsed.positional.empty() ? target.modulePath : parsed.positional[0],
                            target.modulePath, call);
  // A failed save is checked before the module's own HRESULT, so it takes precedence and exits 1.
  if (!saved) return CommandError(command, kExitFailed, error);
  const HRESULT result = call.result;
  // The failure message counts what the module left, e.g. "DllRegisterServer of /m.so (it left 3
  // changes in SOFTWARE, not written)" for a dry run.
  if (FAILED(result)) {
    std::string what = std::string(exportName) + " of " + target.modulePath;
    if (!lines.empty())
      what += " (it left " + std::to_string(lines.size()) + " changes in " + target.hiveFile +
              (dryRun ? ", not written" : "") + ")";
    return OperationFailed(command, what, result);
  }
  // Quiet success prints nothing, not even the report.
  if (quiet) return kExitOk;
  std::string report = Report(exportName, target.modulePath, result, lines, dryRun, json);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return FinishOutput(command);
}

int Run(const char* command, bool install, const std::vector<std::string>& rawArgs) {
  // Aliases are expanded first, so "/u" and "/s" reach the parser as --unregister and --quiet and
  // are not taken for unknown switches below.
  std::vector<std::string> args = ExpandAliases(rawArgs, kAliases);
  for (const std::string& arg : args) {
    // Anything after "--" is an operand, so a file really named "/i" can still be given after it.
    if (arg == "--") break;
    if (LooksLikeSwitch(arg)) return UsageError(command, "unknown option " + arg);
  }
  Arguments parsed;
  std::string error;
  // The first list holds switches without values and the second options with one; 0 and 1 bound
  // the positional count, so MODULE is optional.
  if (!ParseArguments(args, {"unregister", "quiet", "dry-run", "json"},
                      {"registry", "offline-software", "offline-user", "module-path"}, 0, 1, parsed, error))
    return UsageError(command, error);
  // regsvr32's /u turns a registration into the taking back of one.
  if (parsed.Has("unregister")) {
    // 'velmor unregister' arrives with install false, and --unregister is refused there instead of
    // being a no-op.
    if (!install) return UsageError(command, "--unregister (/u) belongs to 'velmor register'");
    install = false;
  }
  const bool quiet = parsed.Has("quiet");
  const bool dryRun = parsed.Has("dry-run");
  const bool json = parsed.Has("json");
  // Quiet prints nothing on success while JSON is output, so the two cannot be combined.
  if (quiet && json) return UsageError(command, "give --quiet or --json, not both");
  const std::string modulePath =
      AbsolutePath(parsed.positional.empty() ? DefaultModulePath() : parsed.positional[0]);
  // The direction picks the export, DllRegisterServer or DllUnregisterServer, which the reports
  // and messages name.
  const char* exportName = install ? "DllRegisterServer" : "DllUnregisterServer";
  OfflineTarget offline;
  // A nonzero code is an error exit; this relies on kExitOk being zero, since success falls
  // through.
  if (int code = OfflineOptions(command, parsed, modulePath, offline)) return code;
  // This runs before both the offline and the registry path, and it is given `quiet` so that
  // --quiet covers this step as well.
  HandOverForeignModule(modulePath, quiet);
  if (!offline.hiveFile.empty()) return RunOffline(command, exportName, parsed, offline, dryRun, quiet, json);

  RegistrySession session;
  // The registry is opened writable only when this is not a dry run; a nonzero code ends the run.
  if (int code = OpenRegistry(command, parsed, !dryRun, session)) return code;
  // What the module changes is recorded as it changes it, however large the registry is.
  host::registry::RecordChanges();
  const ExportCall call = CallModuleExport(modulePath, exportName);
  // A module that does not load or lacks the export returns here, before anything is saved.
  if (!call.Ran())
    return ExportCallFailed(command, parsed.positional.empty() ? modulePath : parsed.positional[0], modulePath,
                            call);
  const HRESULT result = call.result;
  const std::vector<RegistryChange> lines = host::registry::RecordedChanges();
  // As offline, the save is skipped on a dry run or when nothing changed, and a save error takes
  // precedence over the module's own result.
  if (!dryRun && !lines.empty() && !session.Save(error)) {
    // Even a failed registration may have changed something (the script undoes only its own
    // root block), so the registry is saved either way: the hive shows what the module left.
    return CommandError(command, kExitFailed, error);
  }
  // The failed export still had its changes saved above; the count says how many it left.
  if (FAILED(result)) {
    std::string what = std::string(exportName) + " of " + modulePath;
    if (!lines.empty())
      what += " (it left " + std::to_string(lines.size()) + " changes in the registry" +
              (dryRun ? ", not written" : "") + ")";
    return OperationFailed(command, what, result);
  }
  if (quiet) return kExitOk;
  std::string report = Report(exportName, modulePath, result, lines, dryRun, json);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return FinishOutput(command);
}

// The two commands differ only in their name and in the direction they start in.
int RunRegister(const std::vector<std::string>& args) { return Run("register", true, args); }
int RunUnregister(const std::vector<std::string>& args) { return Run("unregister", false, args); }

}  // namespace

// Each command entry gives its name, a one-line summary, the help text and the function that runs
// it.
extern const Command kRegisterCommand = {
    "register",
    "register a server module (its DllRegisterServer) in the registry",
    "usage: velmor register [--registry FILE] [--dry-run] [--quiet | --json] [--unregister]\n"
    "                       [MODULE]\n"
    "       velmor register (--offline-software SOFTWARE | --offline-user UsrClass.dat)\n"
    "                       --module-path WINDOWS_PATH [--dry-run] [--quiet | --json] [MODULE]\n"
    "\n"
    "Loads MODULE (default: the host module Torvane_VELMOR.so beside this command), calls\n"
    "its DllRegisterServer, saves the registry and prints the result and every key and value\n"
    "that changed (+ added, - removed, ~ changed).\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "  --dry-run         show the changes the module makes, write nothing\n"
    "  --quiet, /s       print nothing when it works, the hand-over to the 32-bit velmor\n"
    "                    included (a failure is still its one line)\n"
    "  --json            the report as one JSON object: module, call, result, resultName,\n"
    "                    dryRun, changes [{change: \"+\"|\"-\"|\"~\", key, and for a value\n"
    "                    name, type, oldType (when the type changed), old, new}]\n"
    "  --unregister, /u  call DllUnregisterServer instead, as 'velmor unregister' does\n"
    "\n"
    "Offline registration, into the registry of a Windows installation that is not running\n"
    "(a mounted disk image, a virtual machine's disk):\n"
    "  --offline-software SOFTWARE  its SOFTWARE hive (Windows\\System32\\config\\SOFTWARE):\n"
    "                               the module registers for every user, under its Classes\n"
    "  --offline-user UsrClass.dat  a user's classes hive (AppData\\Local\\Microsoft\\Windows\\\n"
    "                               UsrClass.dat, Windows' HKEY_CURRENT_USER\\Software\\Classes):\n"
    "                               the module registers for that user only, at its root\n"
    "  --module-path WINDOWS_PATH   where the module will be on that machine, an absolute\n"
    "                               Windows path (C:\\...\\X.DLL or \\\\server\\share\\...\\X.DLL)\n"
    "The module's own DllRegisterServer runs with HKEY_CLASSES_ROOT standing for that Classes\n"
    "key and GetModuleFileName answering WINDOWS_PATH, so every path it writes (the server,\n"
    "its bitmap, the type library and its help folder) names the file there. Only that hive\n"
    "is written (not with --dry-run); velmor's own registry is not touched. A hive is told by\n"
    "its root: Software there is a user's NTUSER.DAT (refused: give the user's UsrClass.dat),\n"
    "Classes or Microsoft a machine's SOFTWARE, classes themselves (CLSID) a UsrClass.dat; a\n"
    "hive given to the other option is refused. A hive Windows had not finished writing has\n"
    "its transaction logs applied first, and is refused when they cannot be. A hive of a 64-bit\n"
    "Windows keeps 32-bit programs' keys apart: a machine hive with WOW6432Node at its root or\n"
    "in Classes, a UsrClass.dat with WOW6432Node at its root. There a 32-bit module's CLSID and\n"
    "Interface keys go under that WOW6432Node, as that Windows' 32-bit regsvr32 writes them; an\n"
    "x64 module's go to the classes themselves, as System32's regsvr32 writes them.\n"
    "\n"
    "exit status: 0 registered; 1 the module's DllRegisterServer failed or it has none;\n"
    "2 bad usage, a missing module or one that does not load, or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor register --registry /tmp/test.hiv build/host/Torvane_VELMOR.so\n"
    "  velmor register --offline-software /mnt/win/Windows/System32/config/SOFTWARE \\\n"
    "      --module-path 'C:\\Program Files\\Vendor\\Torvane_VELMOR.DLL' build/win64/Torvane_VELMOR.DLL\n",
    RunRegister,
};

// Unregistering shares Run with register, starting with install set to false, so the offline
// options work here as well.
extern const Command kUnregisterCommand = {
    "unregister",
    "unregister a server module (its DllUnregisterServer) from the registry",
    "usage: velmor unregister [--registry FILE] [--dry-run] [--quiet | --json] [MODULE]\n"
    "       velmor unregister (--offline-software SOFTWARE | --offline-user UsrClass.dat)\n"
    "                         --module-path WINDOWS_PATH [--dry-run] [--quiet | --json] [MODULE]\n"
    "\n"
    "Loads MODULE (default: the host module Torvane_VELMOR.so beside this command), calls\n"
    "its DllUnregisterServer, saves the registry and prints the result and every key and\n"
    "value that changed.\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "  --dry-run         show the changes the module makes, write nothing\n"
    "  --quiet, /s       print nothing when it works (a failure is still its one line)\n"
    "  --json            the report as one JSON object, as for 'velmor register'\n"
    "  --offline-software SOFTWARE, --offline-user UsrClass.dat, --module-path WINDOWS_PATH\n"
    "                    take the registration back out of an offline Windows hive, as\n"
    "                    'velmor register --help' explains\n"
    "\n"
    "exit status: 0 unregistered; 1 the module's DllUnregisterServer failed or it has none;\n"
    "2 bad usage, a missing module or one that does not load, or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor unregister --registry /tmp/test.hiv build/host/Torvane_VELMOR.so\n",
    RunUnregister,
};

}  // namespace velmor::tools
