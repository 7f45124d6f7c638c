// What a fresh host registry holds: the registration of the standard automation library
// and of its IDispatch interface, as a new Windows installation has them. Its path is the bare file name, which
// the type library loader resolves in the system folder, so a saved registry never holds a build path.
#include "platform/host/registry/fresh_registry.h"

#include <string>

#include "platform/owners.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

void SetDefault(const std::string& path, const char* value) {
  UniqueKey key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, key.Out(), nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key.Get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 DWORD(std::char_traits<char>::length(value) + 1));
}

}  // namespace

void PopulateFreshRegistry() {
  const std::string version = "TypeLib\\{00020430-0000-0000-C000-000000000046}\\2.0";
  SetDefault(version, "OLE Automation");
  SetDefault(version + "\\0\\win32", "stdole2.tlb");
  SetDefault(version + "\\FLAGS", "0");
  SetDefault(version + "\\HELPDIR", "");

  // The Interface key is always there on Windows; type-library registration adds to it and
  // unregistration takes out only its own interfaces.
  const std::string dispatch = "Interface\\{00020400-0000-0000-C000-000000000046}";
  SetDefault(dispatch, "IDispatch");
  SetDefault(dispatch + "\\ProxyStubClsid32", "{00020420-0000-0000-C000-000000000046}");
}

}  // namespace velmor::host
