// Creating an instance of a registered class as a client does, walking through its dispatch
// operations, and printing what each answered. Shared by `velmor create` and `velmor demo`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velmor::tools {

struct ClassReport {
  CLSID clsid{};
  bool answersUnknown = false;
  bool answersDispatch = false;
  bool answersInterface = false;  // INIVO_VELMOR
  HRESULT countResult = E_FAIL;
  UINT typeInfoCount = 0;
  HRESULT typeInfoResult = E_FAIL;
  std::string typeName;
  TYPEKIND typeKind = TKIND_MAX;
  // Each asked name with its result and member id.
  std::vector<std::pair<std::string, DISPID>> ids;
  HRESULT idsResult = E_FAIL;
  HRESULT invokeResult = E_FAIL;
  UINT invokedCount = 0;
  // The module's DllCanUnloadNow once everything was released.
  HRESULT canUnloadNow = E_FAIL;
};

// `target` is a ProgID or a "{CLSID}". `names` are the member names to map through
// GetIDsOfNames; when empty, every function of the type information is asked for. Appends a
// line for each step to `out`. False with `error` (one line, with the HRESULT) when the class
// cannot be found or created; the later steps report their results in `report` instead.
[[nodiscard]] bool ExerciseClass(const std::string& target, const std::vector<std::string>& names,
                                 std::string& out, ClassReport& report, std::string& error);

}  // namespace velmor::tools
