// A loaded module that crashes in its own code (a damaged DLL, a server with a fault) is
// reported as the command's one line, exit 1 ("velmor register: the module crashed in
// DllRegisterServer: SIGSEGV at 0x00000000"), instead of killing velmor without a word. The
// registry is left as it was: nothing is saved until the module's calls are over.
//
// A fault is put down to the module only while velmor is inside one of its calls, which each
// call site names with a ModuleCall; any other fault is velmor's own and crashes as before.
#pragma once

#include <string>

namespace velmor::tools {

// Names the module's code running in its scope, as the crash line shows it after "the
// module crashed ": "in DllRegisterServer", "while creating Torvane_VELMOR.NIVO_VELMOR".
class ModuleCall {
 public:
  explicit ModuleCall(const std::string& where);
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

 private:
  std::string previous_;
};

// For main: the command's name (for the line) and the handlers of the faults a module's
// code can raise (SIGSEGV, SIGBUS, SIGILL, SIGFPE, and SIGABRT for a heap it damaged), on a
// stack of their own.
void StartCrashReporting(const char* command);

}  // namespace velmor::tools
