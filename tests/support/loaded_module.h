// A module loaded as a client loads it, and freed again when the test is done with it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velmor::test {

class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) : module_(LoadLibraryA(path.c_str())) {}
  ~LoadedModule() {
    if (module_) FreeLibrary(module_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool ok() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }

  // An export as a function of type `Function`; null when the module has none of that name.
  template <typename Function>
  Function Export(const char* name) const {
    return module_ ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name))) : nullptr;
  }
  // Calls an export that takes nothing and returns an HRESULT; E_NOTIMPL when there is none.
  HRESULT Call(const char* name) const {
    auto routine = Export<HRESULT(STDAPICALLTYPE*)()>(name);
    return routine ? routine() : E_NOTIMPL;
  }
  HRESULT Register() const { return Call("DllRegisterServer"); }
  HRESULT Unregister() const { return Call("DllUnregisterServer"); }

 private:
  HMODULE module_;
};

}  // namespace velmor::test
