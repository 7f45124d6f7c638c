/*
 * Runs a module's register or unregister export while the registry records its changes, then
 * prints the export's result and one indented diff line per recorded change, coloured only when
 * UseColour allows it for `out`. Recording is switched on before the call, so the lines gathered
 * after it cover what the export wrote.
 */
#include "tools/registration/registration_report.h"

#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"
#include "tools/common/hresult_names.h"
#include "tools/modules/module_calls.h"
#include "tools/registry/diff_colour.h"
#include "tools/registry/registry_diff.h"

namespace velmor::tools {

bool RunRegistration(const std::string& modulePath, bool install, FILE* out, RegistrationOutcome& outcome,
                     std::string& error) {
  const char* exportName = install ? "DllRegisterServer" : "DllUnregisterServer";
  host::registry::RecordChanges();
  const ExportCall call = CallModuleExport(modulePath, exportName);
  const std::vector<std::string> lines = ChangeLines(host::registry::RecordedChanges());
  outcome.result = call.result;
  // For kNoExport the message also carries the call's result through FormatHResult; any other
  // failure gives only the call's own error text.
  if (!call.Ran()) {
    error = call.failure == ExportCall::Failure::kNoExport
                ? modulePath + " " + call.error + ": " + FormatHResult(call.result)
                : modulePath + ": " + call.error;
    return false;
  }

  std::fprintf(out, "%s: %s\n", exportName, FormatHResult(outcome.result).c_str());
  // The count is of diff lines; when it is zero, a placeholder note is printed in place of the
  // lines.
  outcome.changes = lines.size();
  if (lines.empty()) std::fprintf(out, "  (no change in the registry)\n");
  const bool colour = UseColour(out);
  for (const std::string& line : lines) std::fprintf(out, "  %s\n", ColourDiffLine(line, colour).c_str());
  return true;
}

}  // namespace velmor::tools
