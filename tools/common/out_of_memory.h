// Running out of memory, reported as the command's one line ("velmor reg import: not enough
// memory to import big.reg"), exit 1, instead of an abort and a core dump. Nothing has been
// written by then: hives are replaced only once their new contents are whole.
//
// Memory runs out as std::bad_alloc. main() catches it from the command; one thrown where it
// cannot be caught (through a loaded module's own code, which has no unwind tables, or a
// noexcept function) ends in std::terminate, whose handler reports it the same way.
#pragma once

#include <string>

namespace velmor::tools {

// What the command is doing, named in the line if memory runs out meanwhile. Scoped: the
// previous activity is back when it goes, unless it goes because memory ran out.
class Activity {
 public:
  explicit Activity(const std::string& what);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  std::string previous_;
  int exceptions_;
};

// For main: the command's name (for the line) and the terminate handler.
void StartMemoryReporting(const char* command);
// Prints the line; kExitFailed. Allocates nothing.
int ReportOutOfMemory();

}  // namespace velmor::tools
