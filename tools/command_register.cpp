// velmor register / unregister: a registration tool's job, against the hive.
#include <cstdio>

#include "tools/command.h"
#include "tools/hresult_names.h"
#include "tools/module_bitness.h"
#include "tools/module_calls.h"
#include "tools/registration_report.h"
#include "tools/registry_session.h"

namespace velmor::tools {

namespace {

// Shared body of both commands: accepts only the --registry option and at most one module path,
// then opens the hive, runs the module's registration entry point, saves the hive, and reports
// failure only after that save.
int Run(const char* command, bool install, const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry"}, 0, 1, parsed, error))
    return UsageError(command, error);
  // The module path is made absolute before use; with no positional argument it falls back to
  // DefaultModulePath().
  const std::string modulePath =
      AbsolutePath(parsed.positional.empty() ? DefaultModulePath() : parsed.positional[0]);
  HandOverForeignModule(modulePath);

  RegistrySession session;
  // A hive that cannot be opened counts as bad usage (exit 2), which the help text calls a refused
  // hive.
  if (!session.Open(parsed.Value("registry"), true, error)) return Fail(kExitUsage, error);
  RegistrationOutcome outcome;
  // A false return means the registration could not be run at all, for example the module would
  // not load; this exits 1 before anything is saved, unlike a failing HRESULT from the module
  // itself.
  if (!RunRegistration(modulePath, install, stdout, outcome, error))
    return Fail(kExitFailed, error);
  // Even a failed registration may have changed something (the script undoes only its own
  // root block), so the registry is saved either way: the hive shows what the module left.
  if (!session.Save(error)) return Fail(kExitFailed, error);
  // Flushed so that everything written to stdout so far is out before any failure message is
  // produced.
  std::fflush(stdout);
  // The entry point's name in the message follows the direction, e.g. install=false gives
  // "DllUnregisterServer of /abs/path failed: ...".
  if (FAILED(outcome.result))
    return Fail(kExitFailed, std::string(install ? "DllRegisterServer" : "DllUnregisterServer") +
                                 " of " + modulePath + " failed: " +
                                 FormatHResult(outcome.result));
  return kExitOk;
}

// One-line handlers that fix the command name used in usage errors and the direction passed to
// Run.
int RunRegister(const std::vector<std::string>& args) { return Run("register", true, args); }
int RunUnregister(const std::vector<std::string>& args) { return Run("unregister", false, args); }

}  // namespace

// Command record: name, one-line summary, full help text, and handler.
extern const Command kRegisterCommand = {
    "register",
    "register a server module (its DllRegisterServer) in the registry",
    "usage: velmor register [--registry FILE] [MODULE]\n"
    "\n"
    "Loads MODULE (default: the host module Torvane_VELMOR.so beside this command), calls\n"
    "its DllRegisterServer, saves the registry and prints the result and every key and value\n"
    "that changed (+ added, - removed, ~ changed).\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 registered, 1 the module could not be loaded or its registration failed,\n"
    "2 bad usage or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor register --registry /tmp/test.hiv build/host/Torvane_VELMOR.so\n",
    RunRegister,
};

extern const Command kUnregisterCommand = {
    "unregister",
    "unregister a server module (its DllUnregisterServer) from the registry",
    "usage: velmor unregister [--registry FILE] [MODULE]\n"
    "\n"
    "Loads MODULE (default: the host module Torvane_VELMOR.so beside this command), calls\n"
    "its DllUnregisterServer, saves the registry and prints the result and every key and\n"
    "value that changed.\n"
    "\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 unregistered, 1 the module could not be loaded or its unregistration\n"
    "failed, 2 bad usage or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor unregister --registry /tmp/test.hiv build/host/Torvane_VELMOR.so\n",
    RunUnregister,
};

}  // namespace velmor::tools
