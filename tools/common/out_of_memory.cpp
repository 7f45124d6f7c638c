#include "tools/common/out_of_memory.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "tools/common/command.h"

namespace velmor::tools {
namespace {

// Kept in fixed buffers: the line is made when no memory is left to make it with.
char commandName[64] = "";
char activity[512] = "";

void Copy(char* to, size_t room, const char* from) {
  std::strncpy(to, from, room - 1);
  to[room - 1] = '\0';
}

[[noreturn]] void OnTerminate() {
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      _exit(ReportOutOfMemory());
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

Activity::Activity(const std::string& what) : previous_(activity), exceptions_(std::uncaught_exceptions()) {
  // One line, whatever the names in it hold.
  std::string line = what;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  Copy(activity, sizeof activity, line.c_str());
}

Activity::~Activity() {
  // Left as it is while an exception goes past: it is what the line must name.
  if (std::uncaught_exceptions() == exceptions_) Copy(activity, sizeof activity, previous_.c_str());
}

void StartMemoryReporting(const char* command) {
  Copy(commandName, sizeof commandName, command);
  std::snprintf(activity, sizeof activity, "finish 'velmor %s'", command);
  std::set_terminate(OnTerminate);
}

int ReportOutOfMemory() {
  // Half a report must not pass for a whole one: what is still buffered goes.
  __fpurge(stdout);
  char line[sizeof commandName + sizeof activity + 64];
  const int length =
      std::snprintf(line, sizeof line, "velmor %s: not enough memory to %s\n", commandName, activity);
  if (length > 0) {
    const size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    (void)!write(STDERR_FILENO, line, size);
  }
  return kExitFailed;
}

}  // namespace velmor::tools
