// velmor create: a client's view of a registered class.
#include <cstdio>

#include "tools/class_report.h"
#include "tools/command.h"
#include "tools/registry_session.h"

namespace velmor::tools {

namespace {

// The first positional argument names the class and the rest are member names; the exit code
// reflects both whether the class could be exercised and whether any recorded dispatch step
// failed.
int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  // At least one positional argument and no upper limit, since static_cast<size_t>(-1) is the
  // largest count.
  if (!ParseArguments(args, {}, {"registry"}, 1, static_cast<size_t>(-1), parsed, error))
    return UsageError("create", error);
  // Indexing past the first element is fine because ParseArguments required one; names is empty
  // when only the class is given.
  std::vector<std::string> names(parsed.positional.begin() + 1, parsed.positional.end());

  // Creation only reads the registry; nothing is saved.
  RegistrySession session;
  // A hive that cannot be opened counts as bad usage, exit 2, as the help text says.
  if (!session.Open(parsed, false, error)) return Fail(kExitUsage, error);
  ClassReport report;
  if (!ExerciseClass(parsed.positional[0], names, stdout, report, error)) {
    // Flushes what ExerciseClass already printed, so it comes out before the error on standard
    // error.
    std::fflush(stdout);
    return Fail(kExitFailed, error);
  }
  std::fflush(stdout);
  // Reaching here means the class was exercised; any failed HRESULT among the four recorded steps
  // still gives exit 1.
  if (FAILED(report.countResult) || FAILED(report.typeInfoResult) || FAILED(report.idsResult) ||
      FAILED(report.invokeResult))
    return Fail(kExitFailed, "a dispatch operation of " + parsed.positional[0] + " failed (see above)");
  return kExitOk;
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
