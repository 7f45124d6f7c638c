#include "tools/modules/module_crash.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "tools/common/command.h"

namespace velmor::tools {
namespace {

// Read by the signal handler, so kept in fixed buffers.
char commandName[64] = "";
char where[512] = "";
// A stack for the handler: a module that overflowed its own stack has none left.
alignas(16) char handlerStack[64 * 1024];

void Copy(char* to, size_t room, const char* from) {
  std::strncpy(to, from, room - 1);
  to[room - 1] = '\0';
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "a signal";
  }
}

// Async-signal-safe pieces of the line.
void Append(char* line, size_t room, size_t& length, const char* text) {
  while (*text != '\0' && length + 1 < room) line[length++] = *text++;
}

void AppendAddress(char* line, size_t room, size_t& length, uintptr_t address) {
  char digits[2 * sizeof address + 3] = "0x";
  for (size_t i = 0; i < 2 * sizeof address; ++i)
    digits[2 + i] = "0123456789ABCDEF"[(address >> (4 * (2 * sizeof address - 1 - i))) & 0xF];
  digits[sizeof digits - 1] = '\0';
  Append(line, room, length, digits);
}

void OnFault(int signal, siginfo_t* info, void*) {
  // Not in a module's call: velmor's own fault, which the default action (restored by
  // SA_RESETHAND) takes when the instruction runs again.
  if (where[0] == '\0') return;
  char line[sizeof commandName + sizeof where + 96];
  size_t length = 0;
  Append(line, sizeof line, length, "velmor ");
  Append(line, sizeof line, length, commandName);
  Append(line, sizeof line, length, ": the module crashed ");
  Append(line, sizeof line, length, where);
  Append(line, sizeof line, length, ": ");
  Append(line, sizeof line, length, SignalName(signal));
  // An abort (the C runtime finding its heap damaged, say) has no faulting address.
  if (signal != SIGABRT) {
    Append(line, sizeof line, length, " at ");
    AppendAddress(line, sizeof line, length, reinterpret_cast<uintptr_t>(info->si_addr));
  }
  line[length++] = '\n';
  (void)!write(STDERR_FILENO, line, length);
  // Nothing is saved, and what the report had buffered goes with the process.
  _exit(kExitFailed);
}

}  // namespace

ModuleCall::ModuleCall(const std::string& place) : previous_(where) {
  std::string line = place;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  Copy(where, sizeof where, line.c_str());
}

ModuleCall::~ModuleCall() { Copy(where, sizeof where, previous_.c_str()); }

void StartCrashReporting(const char* command) {
  Copy(commandName, sizeof commandName, command);
  stack_t stack{};
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
}

}  // namespace velmor::tools
