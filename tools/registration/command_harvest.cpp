// velmor harvest: a module's registration as an installer carries it, taken from the module
// itself. Its own DllRegisterServer runs against an empty registry, as an offline
// registration runs it, and what it wrote comes out as WiX source for a package (--wix) or as
// .reg text for `reg import` (--reg). A package built from it never runs the module's code
// and never drifts from it.
#include <cstdio>
#include <filesystem>

#include "tools/common/command.h"
#include "tools/modules/module_bitness.h"
#include "tools/registration/harvest_registration.h"
#include "tools/registration/harvest_wix.h"
#include "tools/registration/offline_registration.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {

namespace {

const char kCommand[] = "harvest";

// Where the module is said to live while a WiX harvest runs it: a folder no registration
// writes of its own accord, so that every path of it in the rows can be told apart and
// written as the installer's reference to the installed file.
constexpr char kStandInFolder[] = "C:\\velmor-harvest\\";

// The options, checked: kExitOk, or the usage line's exit code.
int CheckOptions(const Arguments& parsed) {
  const bool wix = parsed.Has("wix");
  const bool reg = parsed.Has("reg");
  if (wix == reg) return UsageError(kCommand, "give --wix or --reg");
  if (wix) {
    if (parsed.Has("module-path"))
      return UsageError(kCommand, "--module-path goes with --reg; in WiX source the installed file is [#ID]");
    if (parsed.Has("utf16")) return UsageError(kCommand, "--utf16 goes with --reg");
    for (const char* option : {"id", "directory"})
      if (parsed.Has(option) && !IsInstallerIdentifier(parsed.Value(option)))
        return UsageError(kCommand, std::string("--") + option + " '" + parsed.Value(option) +
                                        "': not an installer identifier (a letter or '_', then letters, digits, "
                                        "'_' and '.', 72 at most)");
    return kExitOk;
  }
  if (parsed.Has("id") || parsed.Has("directory"))
    return UsageError(kCommand, "--id and --directory go with --wix");
  if (!parsed.Has("module-path"))
    return UsageError(kCommand,
                      "--reg needs --module-path, the module's path on Windows "
                      "(C:\\Program Files\\Vendor\\Torvane_VELMOR.DLL)");
  std::string error;
  if (!CheckWindowsModulePath(parsed.Value("module-path"), error))
    return UsageError(kCommand, "--module-path '" + parsed.Value("module-path") + "': " + error);
  return kExitOk;
}

// The harvest as .reg text: every key under HKEY_CLASSES_ROOT, with a word on the view a
// 32-bit module's keys belong to.
std::string RegText(const Harvest& harvest, const std::string& windowsPath) {
  std::string text = RegTextHeader();
  text += "; What the module's DllRegisterServer writes, installed as " + windowsPath + ".\n";
  text += harvest.win64 ? "; A 64-bit module: reg import FILE /reg:64 puts it where 64-bit programs look.\n\n"
                        : "; A 32-bit module: reg import FILE /reg:32 puts it where 32-bit programs look.\n\n";
  for (const HarvestedKey& key : harvest.keys) {
    StoredKey printed;
    printed.values = key.values;
    text += PrintRegKey(printed, "HKEY_CLASSES_ROOT" + (key.path.empty() ? "" : "\\" + key.path));
  }
  return text;
}

int RunHarvest(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"wix", "reg", "utf16"}, {"module-path", "id", "directory"}, 0, 1, parsed, error))
    return UsageError(kCommand, error);
  if (int code = CheckOptions(parsed)) return code;
  const std::string given = parsed.positional.empty() ? DefaultModulePath() : parsed.positional[0];
  const std::string modulePath = AbsolutePath(given);
  const std::string fileName = std::filesystem::path(modulePath).filename().string();
  const bool wix = parsed.Has("wix");
  const std::string windowsPath = wix ? kStandInFolder + fileName : parsed.Value("module-path");
  if (wix && !CheckWindowsModulePath(windowsPath, error))
    return InputError(kCommand, given, "its name cannot be a Windows file's (" + error + ")");
  // The output is for a build or a file: the hand-over to the 32-bit velmor goes unsaid.
  HandOverForeignModule(modulePath, true);

  Harvest harvest;
  const HarvestOutcome outcome = HarvestModule(modulePath, windowsPath, harvest);
  switch (outcome.failure) {
    case HarvestOutcome::Failure::kNone: break;
    case HarvestOutcome::Failure::kScratch: return CommandError(kCommand, kExitFailed, outcome.error);
    case HarvestOutcome::Failure::kModule: return ExportCallFailed(kCommand, given, modulePath, outcome.call);
    case HarvestOutcome::Failure::kRegistration: return OperationFailed(kCommand, outcome.error, outcome.result);
  }

  std::string text;
  if (wix) {
    const std::string stem = std::filesystem::path(fileName).stem().string();
    const WixComponent component{parsed.Value("id", InstallerIdentifier(stem) + (harvest.win64 ? "_x64" : "_x86")),
                                 parsed.Value("directory", "INSTALLFOLDER"), fileName, given, windowsPath};
    if (!WixFragment(harvest, component, text, error))
      return OperationFailed(kCommand, error, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  } else {
    text = RegText(harvest, windowsPath);
    if (parsed.Has("utf16")) text = RegeditUtf16(text);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return FinishOutput(kCommand);
}

}  // namespace

extern const Command kHarvestCommand = {
    "harvest",
    "a module's registration as an installer's rows (WiX) or .reg text",
    "usage: velmor harvest --wix [--id ID] [--directory ID] [MODULE]\n"
    "       velmor harvest --reg --module-path WINDOWS_PATH [--utf16] [MODULE]\n"
    "\n"
    "Runs MODULE's own DllRegisterServer (default: the host module Torvane_VELMOR.so beside\n"
    "this command) against an empty registry, as an offline registration does, and prints\n"
    "every key and value it wrote under HKEY_CLASSES_ROOT. Nothing is registered anywhere.\n"
    "\n"
    "  --wix              WiX source for wixl (msitools): one Component holding the module's\n"
    "                     File and a RegistryValue row for every key and value. The module's\n"
    "                     path is written [#ID], the installer's name for the installed file,\n"
    "                     its folder [DIRECTORY]. The keys the module made are key rows\n"
    "                     (Name=\"*\": made on install, removed with all below them on\n"
    "                     uninstall); the containers every server shares (CLSID, Interface,\n"
    "                     TypeLib) are not. A 32-bit module's Component is for the 32-bit\n"
    "                     registry view (Win64=\"no\"), a 64-bit one's for the native view.\n"
    "  --id ID            the Component's and its File's Id (default: the file's name and\n"
    "                     x86 or x64, Torvane_VELMOR_x86)\n"
    "  --directory ID     the Directory the file is installed into (default INSTALLFOLDER)\n"
    "  --reg              .reg text, for 'reg import' on Windows (/reg:32 for a 32-bit\n"
    "                     module, whose keys belong to the 32-bit view)\n"
    "  --module-path WINDOWS_PATH\n"
    "                     with --reg: where the module is on Windows, an absolute path\n"
    "                     (C:\\...\\X.DLL or \\\\server\\share\\...\\X.DLL)\n"
    "  --utf16            with --reg: UTF-16LE with a byte-order mark, as regedit writes\n"
    "\n"
    "A 32-bit Windows module goes to the 32-bit velmor, as for 'velmor register'. What the\n"
    "output cannot carry is refused, not dropped: keys written outside HKEY_CLASSES_ROOT, and\n"
    "in WiX a value other than REG_SZ or REG_DWORD (wixl writes no other type right) or the\n"
    "module's path in a form no reference stands for.\n"
    "\n"
    "exit status: 0 harvested; 1 the module's DllRegisterServer failed or it has none, or it\n"
    "wrote what the output cannot carry; 2 bad usage, a missing module or one that does not load.\n"
    "\n"
    "examples:\n"
    "  velmor harvest --wix --directory INSTALLDIR_X86 build/win32/Torvane_VELMOR.DLL > x86.wxs\n"
    "  velmor harvest --reg --module-path 'C:\\Program Files (x86)\\Vendor\\Torvane_VELMOR.DLL' \\\n"
    "      build/win32/Torvane_VELMOR.DLL > Torvane_VELMOR.reg\n",
    RunHarvest,
};

}  // namespace velmor::tools
