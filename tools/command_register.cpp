// velmor register / unregister: a registration tool's job, against the hive.
#include <cctype>
#include <cstdio>

#include "platform/host/hive_store.h"
#include "tools/command.h"
#include "tools/diff_colour.h"
#include "tools/hresult_names.h"
#include "tools/json_text.h"
#include "tools/module_bitness.h"
#include "tools/module_calls.h"
#include "tools/registry_choice.h"
#include "tools/registry_diff.h"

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
  return arg.size() == 2 && arg[0] == '/' && std::isalpha(static_cast<unsigned char>(arg[1]));
}

std::string Report(const char* exportName, const std::string& modulePath, HRESULT result,
                   const std::vector<std::string>& lines, bool dryRun, bool json) {
  std::string out;
  if (json) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    out = "{\"module\": " + JsonString(modulePath) + ", \"call\": " + JsonString(exportName) +
          ", \"result\": " + JsonString(code) + ", \"resultName\": " +
          JsonString(HResultName(result)) + ", \"dryRun\": " + (dryRun ? "true" : "false") +
          ", \"changes\": [";
    for (size_t i = 0; i < lines.size(); ++i) {
      // Each line is "+ WHAT", "- WHAT" or "~ WHAT".
      out += std::string(i ? ", " : "") + "{\"change\": " +
             JsonString(lines[i].substr(0, 1)) + ", \"what\": " + JsonString(lines[i].substr(2)) + "}";
    }
    return out + "]}\n";
  }
  out = std::string(exportName) + ": " + FormatHResult(result) + "\n";
  if (lines.empty()) out += "  (no change in the registry)\n";
  const bool colour = UseColour(stdout);
  for (const std::string& line : lines) out += "  " + ColourDiffLine(line, colour) + "\n";
  if (dryRun) out += "dry run: the registry file was not written\n";
  return out;
}

int Run(const char* command, bool install, const std::vector<std::string>& rawArgs) {
  std::vector<std::string> args = ExpandAliases(rawArgs, kAliases);
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (LooksLikeSwitch(arg)) return UsageError(command, "unknown option " + arg);
  }
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"unregister", "quiet", "dry-run", "json"}, {"registry"}, 0, 1, parsed,
                      error))
    return UsageError(command, error);
  // regsvr32's /u turns a registration into the taking back of one.
  if (parsed.Has("unregister")) {
    if (!install) return UsageError(command, "--unregister (/u) belongs to 'velmor register'");
    install = false;
  }
  const bool quiet = parsed.Has("quiet");
  const bool dryRun = parsed.Has("dry-run");
  const bool json = parsed.Has("json");
  if (quiet && json) return UsageError(command, "give --quiet or --json, not both");
  const std::string modulePath =
      AbsolutePath(parsed.positional.empty() ? DefaultModulePath() : parsed.positional[0]);
  const char* exportName = install ? "DllRegisterServer" : "DllUnregisterServer";
  HandOverForeignModule(modulePath);

  RegistrySession session;
  if (int code = OpenRegistry(command, parsed, !dryRun, session)) return code;
  const host::hive::StoredRegistry before = host::hive::SnapshotRegistry();
  HRESULT result = E_FAIL;
  ExportFailure failure = ExportFailure::None;
  if (!CallModuleExport(modulePath, exportName, result, error, &failure)) {
    if (failure == ExportFailure::NoExport) return OperationFailed(command, error.substr(0, error.rfind(": ")), result);
    return InputError(command, parsed.positional.empty() ? modulePath : parsed.positional[0],
                      error.substr(error.find(": ") + 2));
  }
  const std::vector<std::string> lines = DiffRegistry(before, host::hive::SnapshotRegistry());
  if (dryRun) {
    host::hive::RestoreRegistry(before);
  } else if (!lines.empty() && !session.Save(error)) {
    // Even a failed registration may have changed something (the script undoes only its own
    // root block), so the registry is saved either way: the hive shows what the module left.
    return CommandError(command, kExitFailed, error);
  }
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
  return FinishOutput();
}

int RunRegister(const std::vector<std::string>& args) { return Run("register", true, args); }
int RunUnregister(const std::vector<std::string>& args) { return Run("unregister", false, args); }

}  // namespace

extern const Command kRegisterCommand = {
    "register",
    "register a server module (its DllRegisterServer) in the registry",
    "usage: velmor register [--registry FILE] [--dry-run] [--quiet | --json] [--unregister]\n"
    "                       [MODULE]\n"
    "\n"
    "Loads MODULE (default: the host module Torvane_VELMOR.so beside this command), calls\n"
    "its DllRegisterServer, saves the registry and prints the result and every key and value\n"
    "that changed (+ added, - removed, ~ changed).\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "  --dry-run         show the changes the module makes, write nothing\n"
    "  --quiet, /s       print nothing when it works (a failure is still its one line)\n"
    "  --json            the report as one JSON object: module, call, result, resultName,\n"
    "                    dryRun, changes [{change: \"+\"|\"-\"|\"~\", what}]\n"
    "  --unregister, /u  call DllUnregisterServer instead, as 'velmor unregister' does\n"
    "\n"
    "exit status: 0 registered; 1 the module's DllRegisterServer failed or it has none;\n"
    "2 bad usage, a missing module or one that does not load, or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor register --registry /tmp/test.hiv build/host/Torvane_VELMOR.so\n",
    RunRegister,
};

extern const Command kUnregisterCommand = {
    "unregister",
    "unregister a server module (its DllUnregisterServer) from the registry",
    "usage: velmor unregister [--registry FILE] [--dry-run] [--quiet | --json] [MODULE]\n"
    "\n"
    "Loads MODULE (default: the host module Torvane_VELMOR.so beside this command), calls\n"
    "its DllUnregisterServer, saves the registry and prints the result and every key and\n"
    "value that changed.\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "  --dry-run         show the changes the module makes, write nothing\n"
    "  --quiet, /s       print nothing when it works (a failure is still its one line)\n"
    "  --json            the report as one JSON object, as for 'velmor register'\n"
    "\n"
    "exit status: 0 unregistered; 1 the module's DllUnregisterServer failed or it has none;\n"
    "2 bad usage, a missing module or one that does not load, or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor unregister --registry /tmp/test.hiv build/host/Torvane_VELMOR.so\n",
    RunUnregister,
};

}  // namespace velmor::tools
