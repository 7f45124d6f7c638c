// velmor create: a client's view of a registered class.
#include <cstdio>

#include "tools/client/class_report.h"
#include "tools/common/command.h"
#include "tools/registry/registry_choice.h"

namespace velmor::tools {

namespace {

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  // Accepts the --registry option and at least one positional argument (the class), with no upper
  // limit on the names after it.
  if (!ParseArguments(args, {}, {"registry"}, 1, static_cast<size_t>(-1), parsed, error))
    return UsageError("create", error);
  // Names asked for are the positionals after the class; with none given, the empty list is passed
  // on unchanged.
  std::vector<std::string> names(parsed.positional.begin() + 1, parsed.positional.end());

  // Creation only reads the registry; nothing is saved.
  RegistrySession session;
  // A nonzero result from opening the registry is returned directly as the exit status.
  if (int code = OpenRegistry("create", parsed, false, session)) return code;
  // The steps are printed only when all of them went well: a failure is its one line.
  std::string steps;
  ClassReport report;
  // A false return means the class could not be run at all; the collected steps are dropped and
  // only the error is reported, with exit status 1.
  if (!ExerciseClass(parsed.positional[0], names, steps, report, error))
    return CommandError("create", kExitFailed, error);
  const std::string& target = parsed.positional[0];
  // Results are checked in call order and only the first failure is reported, so a failed
  // GetTypeInfoCount hides the later results.
  if (FAILED(report.countResult))
    return OperationFailed("create", "GetTypeInfoCount of " + target, report.countResult);
  if (FAILED(report.typeInfoResult))
    return OperationFailed("create", "GetTypeInfo of " + target, report.typeInfoResult);
  if (FAILED(report.idsResult)) {
    std::string asked;
    // Joins the names with ", ": {"Invoke", "AddRef"} gives "Invoke, AddRef", and an empty list
    // gives "GetIDsOfNames() of X".
    for (const std::string& name : names) asked += (asked.empty() ? "" : ", ") + name;
    return OperationFailed("create", "GetIDsOfNames(" + asked + ") of " + target, report.idsResult);
  }
  if (FAILED(report.invokeResult)) return OperationFailed("create", "Invoke of " + target, report.invokeResult);
  // The steps are written as raw bytes of their exact length.
  std::fwrite(steps.data(), 1, steps.size(), stdout);
  return FinishOutput("create");
}

}  // namespace

extern const Command kCreateCommand = {
    "create",
    "create an instance of a registered class and call its dispatch operations",
    "usage: velmor create [--registry FILE] (PROGID | {CLSID}) [NAME]...\n"
    "\n"
    "Finds the class in the registry, creates an instance through its InprocServer32 module\n"
    "and prints which of IUnknown, IDispatch and INIVO_VELMOR it answers, GetTypeInfoCount,\n"
    "the name and kind of its type information, the member ids of NAMEs through\n"
    "GetIDsOfNames (default: every member of the type information), and GetTypeInfoCount\n"
    "called through Invoke. Then it releases the instance and prints the module's\n"
    "DllCanUnloadNow. The registry is only read.\n"
    "\n"
    "  --registry FILE   the hive to read (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 done, 1 the class is unknown, cannot be created or a dispatch operation\n"
    "failed, 2 bad usage or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor create Torvane_VELMOR.NIVO_VELMOR\n"
    "  velmor create '{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}' GetIDsOfNames Invoke\n",
    Run,
};

}  // namespace velmor::tools
