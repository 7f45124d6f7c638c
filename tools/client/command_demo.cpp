// velmor demo: the server's whole life in one run, step by step: register it, create an
// instance by ProgID and call its dispatch operations, let it unload, unregister it, and show
// that the registry is as it was.
#include <algorithm>
#include <cstdio>

#include "platform/host/host_owners.h"
#include "platform/host/registry/hive_persistence.h"
#include "server/identifiers.h"
#include "tools/client/class_report.h"
#include "tools/common/command.h"
#include "tools/modules/module_bitness.h"
#include "tools/modules/module_calls.h"
#include "tools/registration/registration_report.h"
#include "tools/registry/registry_diff.h"
#include "tools/registry/registry_session.h"

namespace velmor::tools {

namespace {

const char kProgId[] = "Torvane_VELMOR.NIVO_VELMOR";

void Step(int number, const char* text) { std::printf("\n== %d. %s\n", number, text); }

void Check(bool ok, const char* what, bool& allOk) {
  std::printf("%s %s\n", ok ? "ok:" : "UNEXPECTED:", what);
  allOk = allOk && ok;
}

// The hive the demo works in: the one given, or a fresh one in `scratch`, made for it. An
// exit code when there is none to work in, 0 otherwise.
int ChooseHive(const Arguments& parsed, host::UniqueScratchFolder& scratch, std::string& hivePath) {
  std::string error;
  if (!HivePathOption(parsed, hivePath, error)) return UsageError("demo", error);
  if (hivePath.empty()) {
    if (!scratch.Make("velmor-demo-", error))
      return CommandError("demo", kExitUsage, "cannot make a temporary folder for the registry (" + error + ")");
    hivePath = scratch.Get() + "/registry.hiv";
  }
  return 0;
}

// Step 1: registers the module and saves the hive. An exit code when the run cannot go on,
// 0 otherwise, with the registration's result in `result`.
int RegisterStep(const std::string& modulePath, bool registeredBefore, RegistrySession& session, HRESULT& result,
                 bool& allOk) {
  Step(1, "register the module (DllRegisterServer); keys and values written:");
  RegistrationOutcome registered;
  std::string error;
  if (!RunRegistration(modulePath, true, stdout, registered, error)) {
    std::fflush(stdout);
    return CommandError("demo", kExitFailed, error);
  }
  Check(registered.result == S_OK && (registered.changes > 0 || registeredBefore), "registered", allOk);
  if (!session.Save(error)) return CommandError("demo", kExitFailed, error);
  result = registered.result;
  return 0;
}

// Step 2: creates an instance by its ProgID, calls its dispatch operations and checks each
// answer.
void CallStep(bool& allOk) {
  Step(2, "create an instance by the ProgID Torvane_VELMOR.NIVO_VELMOR and call it:");
  ClassReport report;
  std::string steps, error;
  // No names given: every function the type information describes is mapped, the seven
  // that INIVO_VELMOR inherits from IUnknown and IDispatch among them, and whatever
  // methods it was given of its own.
  const bool exercised = ExerciseClass(kProgId, {}, steps, report, error);
  std::fputs(steps.c_str(), stdout);
  if (!exercised) {
    std::printf("UNEXPECTED: %s\n", error.c_str());
    allOk = false;
    return;
  }
  Check(report.answersUnknown && report.answersDispatch && report.answersInterface,
        "the instance answers IUnknown, IDispatch and INIVO_VELMOR", allOk);
  Check(report.countResult == S_OK && report.typeInfoCount == 1, "GetTypeInfoCount gives 1", allOk);
  Check(report.typeInfoResult == S_OK && report.typeName == "INIVO_VELMOR" && report.typeKind == TKIND_DISPATCH,
        "GetTypeInfo gives INIVO_VELMOR, a dispatch description", allOk);
  bool inheritedMapped = true;
  for (const char* name :
       {"QueryInterface", "AddRef", "Release", "GetTypeInfoCount", "GetTypeInfo", "GetIDsOfNames", "Invoke"})
    inheritedMapped = inheritedMapped && std::any_of(report.ids.begin(), report.ids.end(),
                                                     [&](const auto& id) { return id.first == name; });
  Check(report.idsResult == S_OK && inheritedMapped,
        "GetIDsOfNames maps every member, the seven inherited ones too", allOk);
  Check(report.invokeResult == S_OK && report.invokedCount == 1, "Invoke of GetTypeInfoCount writes 1", allOk);
  Check(report.canUnloadNow == S_OK, "released: DllCanUnloadNow says the module may unload", allOk);
}

// Step 3: unregisters the module. An exit code when the run cannot go on, 0 otherwise.
int UnregisterStep(const std::string& modulePath, const host::hive::StoredRegistry& before,
                   RegistrySession& session, bool& allOk) {
  Step(3, "unregister the module (DllUnregisterServer); keys and values removed:");
  RegistrationOutcome unregistered;
  std::string error;
  if (!RunRegistration(modulePath, false, stdout, unregistered, error)) {
    // The registration above is on disk already; a given registry is still put back as it was.
    host::hive::RestoreRegistry(before);
    // The failed unregistration is the line reported; a failing save adds nothing to it.
    std::string saveError;
    (void)session.Save(saveError);
    std::fflush(stdout);
    return CommandError("demo", kExitFailed, error);
  }
  Check(unregistered.result == S_OK, "unregistered", allOk);
  return 0;
}

// Step 4: shows how the registry differs from `before` and puts it back as it was.
void CompareStep(const host::hive::StoredRegistry& before, bool registeredBefore, bool& allOk) {
  Step(4, "compare the registry with its state before step 1:");
  const host::hive::StoredRegistry after = host::hive::SnapshotRegistry();
  std::vector<std::string> left = ChangeLines(DiffRegistry(before, after));
  // The shared containers that registration may create stay behind, empty, as they do on
  // Windows: "CLSID" is never removed by the class's script and the platform's type-library
  // unregistration leaves "Interface" and "TypeLib". A server registered before the demo
  // shows as removed here. Anything else is a fault.
  size_t unexpected = 0, earlierLines = 0;
  for (const std::string& line : left) {
    const bool container = line == "+ HKEY_CLASSES_ROOT\\CLSID" || line == "+ HKEY_CLASSES_ROOT\\Interface" ||
                           line == "+ HKEY_CLASSES_ROOT\\TypeLib";
    const bool earlier = registeredBefore && line.compare(0, 2, "- ") == 0;
    if (!container && !earlier) ++unexpected;
    if (earlier) {
      ++earlierLines;
      continue;
    }
    std::printf("  %s%s\n", line.c_str(), container ? "   (an empty shared container, stays)" : "");
  }
  if (earlierLines)
    std::printf("  (%zu keys and values removed that were registered before the demo; put back below)\n",
                earlierLines);
  Check(unexpected == 0, "nothing of the server is left in the registry but what was there before", allOk);
  if (!left.empty()) {
    // Leave the hive exactly as it was found.
    host::hive::RestoreRegistry(before);
    std::printf("put the registry back exactly as it was\n");
  }
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry", "module"}, 0, 0, parsed, error)) return UsageError("demo", error);
  const std::string modulePath =
      parsed.Value("module").empty() ? DefaultModulePath() : AbsolutePath(parsed.Value("module"));
  HandOverForeignModule(modulePath);

  // Without --registry the demo works in a registry of its own, removed at the end.
  host::UniqueScratchFolder scratch;
  std::string hivePath;
  if (int code = ChooseHive(parsed, scratch, hivePath)) return code;
  RegistrySession session;
  if (!session.Open(hivePath, true, error)) {
    return CommandError("demo", kExitUsage, error);
  }
  std::printf("registry: %s%s\nmodule:   %s\n", hivePath.c_str(),
              parsed.Value("registry").empty() ? " (fresh, temporary)" : "", modulePath.c_str());
  const host::hive::StoredRegistry before = host::hive::SnapshotRegistry();
  // A registry that has the server registered already is fine: registering again changes
  // nothing, unregistering takes it away, and the end puts it back.
  const bool registeredBefore = !InprocServerPath(CLSID_NIVO_VELMOR).empty();
  if (registeredBefore) std::printf("(the server is registered in this registry already)\n");

  bool allOk = true;
  HRESULT registered = E_FAIL;
  if (int code = RegisterStep(modulePath, registeredBefore, session, registered, allOk)) return code;
  if (registered == S_OK) CallStep(allOk);
  if (int code = UnregisterStep(modulePath, before, session, allOk)) return code;
  CompareStep(before, registeredBefore, allOk);
  if (!session.Save(error)) return CommandError("demo", kExitFailed, error);

  std::printf("\n%s\n", allOk ? "demo finished: every step went as expected"
                              : "demo finished: some steps did not go as expected (see UNEXPECTED)");
  std::fflush(stdout);
  return allOk ? kExitOk : kExitFailed;
}

}  // namespace

extern const Command kDemoCommand = {
    "demo",
    "register the server, create and call an instance, unregister, step by step",
    "usage: velmor demo [--registry FILE] [--module PATH]\n"
    "\n"
    "The server's main job in one run, printed step by step: registers the host module\n"
    "beside this command, or the module given (showing the keys it writes), creates an\n"
    "instance by the ProgID Torvane_VELMOR.NIVO_VELMOR, calls its dispatch operations\n"
    "(GetTypeInfoCount, GetTypeInfo, GetIDsOfNames of inherited names, Invoke), releases\n"
    "it and asks the module whether it may unload, unregisters it and compares the registry\n"
    "with how it started.\n"
    "\n"
    "  --registry FILE   the hive to work in; it is left as it was found. Without it the\n"
    "                    demo works in a fresh temporary registry that it removes at the end.\n"
    "  --module PATH     the module to run instead: a Windows DLL runs in the velmor of its\n"
    "                    bitness, the x64 one (build/win64/Torvane_VELMOR.DLL) in this 64-bit\n"
    "                    build, the 32-bit one (build/win32/Torvane_VELMOR.DLL) in the 32-bit\n"
    "                    build; each velmor hands the other's to it.\n"
    "\n"
    "exit status: 0 every step went as expected, 1 a step did not, 2 bad usage or a refused\n"
    "hive.\n"
    "\n"
    "example:\n"
    "  velmor demo\n"
    "  velmor demo --module build/win64/Torvane_VELMOR.DLL\n"
    "  velmor demo --module build/win32/Torvane_VELMOR.DLL\n",
    Run,
};

}  // namespace velmor::tools
