// What reading or loading a module file answers where a bare reason is not enough: the
// Windows error code its caller hands on, and the words behind it.
#pragma once

#include <string>
#include <utility>

#include "platform/host/windows_types.h"

namespace velmor::host {

struct [[nodiscard]] ModuleResult {
  DWORD code = ERROR_SUCCESS;
  // On failure, one line saying what failed and why; empty on success.
  std::string error;

  bool Succeeded() const { return code == ERROR_SUCCESS; }
  static ModuleResult Failure(DWORD code, std::string error) { return {code, std::move(error)}; }
};

}  // namespace velmor::host
