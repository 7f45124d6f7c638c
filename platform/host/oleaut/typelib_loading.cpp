// LoadTypeLib: a type library from a type-library file, or from resource "TYPELIB" 1 of a
// module file. A bare file name is looked up in the host's system folder, the folder of
// libvelmorplatform.so, where the build puts stdole2.tlb.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/kernel/failure_text.h"
#include "platform/host/modules/module_table.h"
#include "platform/host/oleaut/type_lib.h"
#include "platform/host/oleaut/typelib_paths.h"
#include "platform/host/text/text_unicode.h"
#include "platform/hresult.h"

namespace velmor::host::oleaut {

std::string SystemFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&SystemFolder), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

HRESULT LoadTypeLibFromMemory(const void* bytes, size_t size, ITypeLib** library) {
  auto data = std::make_unique<LibraryData>();
  ReadError error;
  const HRESULT hr = ReadTypeLibrary(static_cast<const unsigned char*>(bytes), size, *data, error);
  SetLastFailureText(error.Message());
  RETURN_IF_FAILED(hr);
  return TypeLib::Create(std::move(data), library);
}

namespace {

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
  const UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.Get())) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  return !std::ferror(file.Get());
}

// The module's resource TYPELIB 1, read through the platform's own resource functions.
[[nodiscard]] HRESULT LoadFromModule(const std::string& path, ITypeLib** library) {
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  if (HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(1), "TYPELIB")) {
    HGLOBAL loaded = LoadResource(module, resource);
    DWORD size = SizeofResource(module, resource);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes) hr = LoadTypeLibFromMemory(bytes, size, library);
  }
  FreeLibrary(module);
  return hr;
}

}  // namespace

}  // namespace velmor::host::oleaut

using namespace velmor::host::oleaut;

extern "C" HRESULT WINAPI LoadTypeLib(LPCOLESTR file, ITypeLib** library) {
  if (!library) return E_INVALIDARG;
  *library = nullptr;
  if (!file) return E_INVALIDARG;
  velmor::host::ClearLastFailureText();
  std::string path = velmor::host::text::Utf16ToAnsi(file);
  if (path.empty()) return TYPE_E_CANTLOADLIBRARY;
  if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos)
    path = SystemFolder() + "/" + path;
  // A module registered for another machine names its library by the Windows path it will
  // have there; the file is read from where it is here.
  path = velmor::host::ResolveModulePath(path);

  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(path, bytes)) return TYPE_E_CANTLOADLIBRARY;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "MSFT", 4) == 0)
    return LoadTypeLibFromMemory(bytes.data(), bytes.size(), library);
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "SLTG", 4) == 0) return TYPE_E_UNSUPFORMAT;
  return LoadFromModule(path, library);
}
