// Reading the script resource when a platform call fails without giving a reason: the
// failure must still be reported as one, and the module file opened as data must be
// released exactly once on every way out.
//
// The host platform always sets an error code, so this program puts its own versions of
// the three calls in front of the platform's. They pass every call on unchanged unless a
// test tells one of them to fail with the last error left at 0.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/host/testing.h"
#include "registration/registration.h"
#include "server/entry_points.h"

using namespace velmor::server;

namespace {

enum class Call { None,
                  Open,
                  Find,
                  Load };

Call silentCall = Call::None;
std::set<HMODULE> openedAsData;
int dataReleases = 0;

template <typename Routine>
Routine Platform(const char* name) {
  return reinterpret_cast<Routine>(dlsym(RTLD_NEXT, name));
}

}  // namespace

EXTERN_C HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (silentCall == Call::Open) {
    SetLastError(0);
    return nullptr;
  }
  static auto const platform = Platform<HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD)>("LoadLibraryExA");
  HMODULE module = platform(fileName, file, flags);
  if (module != nullptr && (flags & LOAD_LIBRARY_AS_DATAFILE)) openedAsData.insert(module);
  return module;
}

EXTERN_C HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (silentCall == Call::Find) {
    SetLastError(0);
    return nullptr;
  }
  static auto const platform = Platform<HRSRC(WINAPI*)(HMODULE, LPCSTR, LPCSTR)>("FindResourceA");
  return platform(module, name, type);
}

EXTERN_C HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
  if (silentCall == Call::Load) {
    SetLastError(0);
    return nullptr;
  }
  static auto const platform = Platform<HGLOBAL(WINAPI*)(HMODULE, HRSRC)>("LoadResource");
  return platform(module, resource);
}

EXTERN_C BOOL WINAPI FreeLibrary(HMODULE module) {
  if (openedAsData.erase(module) != 0) ++dataReleases;
  static auto const platform = Platform<BOOL(WINAPI*)(HMODULE)>("FreeLibrary");
  return platform(module);
}

namespace velmor::test {
namespace {

namespace host = velmor::host;

TEST(SilentPlatformFailure, StillFailsAndReleasesTheModuleFile) {
  struct Case {
    const char* what;
    Call call;
    HRESULT expected;
    int releases;
  } cases[] = {
      {"open", Call::Open, E_FAIL, 0},
      {"find", Call::Find, E_FAIL, 1},
      {"load", Call::Load, E_FAIL, 1},
      {"nothing fails", Call::None, S_OK, 1},
  };
  HINSTANCE const handle = reinterpret_cast<HINSTANCE>(0x7A120000);
  host::test_hooks::MapModulePath(handle, VELMOR_HOST_MODULE);
  DllMain(handle, DLL_PROCESS_ATTACH, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::test_hooks::ResetRegistry();
    dataReleases = 0;
    silentCall = c.call;
    HRESULT hr = ApplyClassScript(TRUE);
    silentCall = Call::None;
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(dataReleases, c.releases);
    EXPECT_TRUE(openedAsData.empty()) << "a module file opened as data was not released";
    HKEY progId = nullptr;
    bool written = RegOpenKeyExA(HKEY_CLASSES_ROOT, "Torvane_VELMOR.NIVO_VELMOR", 0, KEY_READ, &progId) ==
                   ERROR_SUCCESS;
    if (written) RegCloseKey(progId);
    EXPECT_EQ(written, c.call == Call::None) << "the script ran after a failed step";
  }
  DllMain(handle, DLL_PROCESS_DETACH, nullptr);
  host::test_hooks::UnmapModulePath(handle);
}

}  // namespace
}  // namespace velmor::test
