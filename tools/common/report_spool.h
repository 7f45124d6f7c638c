// A report held back until the command knows it succeeded: a reader that meets damage half
// way through a hive must print nothing on standard output, however much it had read by then.
// Kept in memory while small, in a temporary file beyond that.
#pragma once

#include <cstdio>
#include <string>

#include "platform/host/host_owners.h"

namespace velmor::tools {

class ReportSpool {
 public:
  ReportSpool() = default;
  ReportSpool(const ReportSpool&) = delete;
  ReportSpool& operator=(const ReportSpool&) = delete;

  // Appends `text` and leaves it empty.
  void Take(std::string& text);
  // Writes all of it to `out`; false when it could not be kept or written.
  bool Deliver(std::FILE* out);

 private:
  std::string held;
  host::UniqueFile spilled;  // the temporary file, once the report outgrew memory
  bool failed = false;
};

}  // namespace velmor::tools
