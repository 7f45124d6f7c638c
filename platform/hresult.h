// The one way result codes are passed on and made from the platform's error codes, for
// code on both sides of the seam.
#pragma once

#include "platform/platform.h"

// Returns the result of `expression` from the enclosing function when it is a failure.
#define RETURN_IF_FAILED(expression)                                 \
  do {                                                               \
    const HRESULT velmorReturnIfFailed_ = (expression);              \
    if (FAILED(velmorReturnIfFailed_)) return velmorReturnIfFailed_; \
  } while (0)

namespace velmor {

// 0 gives S_OK; any other platform error code e gives 0x80070000 | (e & 0xFFFF).
[[nodiscard]] inline HRESULT HresultFromLastError(DWORD code) {
  if (code == 0) return S_OK;
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

// The failure of a platform call that has just failed, from the thread's last error code.
// A call that fails without setting a code has still failed, so a code of 0 gives E_FAIL.
[[nodiscard]] inline HRESULT LastFailure() {
  const HRESULT hr = HresultFromLastError(GetLastError());
  return hr == S_OK ? E_FAIL : hr;
}

}  // namespace velmor
