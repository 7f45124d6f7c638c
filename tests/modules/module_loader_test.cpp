// Loading host modules: DllMain attach/detach pairing and reference counting, the built-in
// oleaut32, GetProcAddress, and GetModuleFileNameA with its truncation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "tests/modules/module_files.h"

namespace {

// Each (instance, reason) pair that a fixture module's DllMain reports, in call order; SetUp
// clears it so every test counts attaches and detaches from zero.
std::vector<std::pair<HINSTANCE, DWORD>> dllMainCalls;
// The file name that GetModuleFileNameA gave for the instance during its attach; it stays empty
// when no attach came or the lookup returned 0.
std::string pathSeenAtAttach;

}  // namespace

// Called by the fixture modules' DllMain.
extern "C" __attribute__((visibility("default"))) void VelmorTestReportDllMain(void* instance, unsigned reason,
                                                                               void* /*reserved*/) {
  // The call is recorded before any lookup, so detaches are counted as well as attaches.
  dllMainCalls.emplace_back(static_cast<HINSTANCE>(instance), reason);
  char path[MAX_PATH];
  // The path is read only on attach, and kept only when the lookup returned a length above zero.
  if (reason == DLL_PROCESS_ATTACH &&
      GetModuleFileNameA(static_cast<HMODULE>(instance), path, MAX_PATH) > 0)
    pathSeenAtAttach = path;
}

namespace velmor::test {
namespace {

class ModuleLoader : public testing::Test {
 protected:
  void SetUp() override {
    dllMainCalls.clear();
    pathSeenAtAttach.clear();
  }
};

// Two loads of one file share one handle and one attach; the detach comes only when the reference
// count falls to zero at the second free.
TEST_F(ModuleLoader, AttachedOnceAndDetachedAtTheLastFree) {
  HMODULE first = LoadLibraryA(VELMOR_TEST_ATTACH_MODULE);
  ASSERT_NE(first, nullptr) << GetLastError();
  HMODULE second = LoadLibraryA(VELMOR_TEST_ATTACH_MODULE);
  EXPECT_EQ(second, first);
  // One entry after two loads: the second load only added a reference.
  ASSERT_EQ(dllMainCalls.size(), 1u);
  EXPECT_EQ(dllMainCalls[0], std::make_pair(static_cast<HINSTANCE>(first), DWORD{DLL_PROCESS_ATTACH}));
  // Inside DllMain the module already answers for its own file name.
  EXPECT_EQ(pathSeenAtAttach, VELMOR_TEST_ATTACH_MODULE);

  using Answer = int (*)();
  // GetProcAddress returns a generic procedure pointer, so it passes through void* on its way to
  // the function type.
  auto answer = reinterpret_cast<Answer>(
      reinterpret_cast<void*>(GetProcAddress(first, "FixtureAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  // The first free drops the count from 2 to 1, so no detach is reported yet.
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(dllMainCalls.size(), 1u);
  EXPECT_TRUE(FreeLibrary(second));
  ASSERT_EQ(dllMainCalls.size(), 2u);
  EXPECT_EQ(dllMainCalls[1], std::make_pair(static_cast<HINSTANCE>(first), DWORD{DLL_PROCESS_DETACH}));

  // The handle is dead now.
  SetLastError(0);
  // After the last free the handle names no module, so a further free fails with
  // ERROR_INVALID_HANDLE and lookups through it find nothing.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_EQ(GetProcAddress(first, "FixtureAnswer"), nullptr);

  // Loaded again it is attached again, under a new handle.
  HMODULE again = LoadLibraryA(VELMOR_TEST_ATTACH_MODULE);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);
  // Three calls: attach and detach from the first life, then the attach of this reload; the free
  // below brings it to four.
  EXPECT_EQ(dllMainCalls.size(), 3u);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(dllMainCalls.size(), 4u);
}

// A module asked for again is the loaded one, whatever path names its file; the path it
// was asked by finds it even when no file is there any more, as a renamed DLL stays loaded.
TEST_F(ModuleLoader, LoadedModuleIsFoundByPathAndByFile) {
  // The module is copied into a scratch folder so that it can be linked and renamed without
  // touching the built file.
  velmor::test::ScratchFolder scratch;
  const std::string path = scratch.Copy(VELMOR_TEST_ATTACH_MODULE, "a/module.so");
  // The hard link shares the copy's file; the symlink points at the hard link, so both lead to the
  // same file as the copy.
  std::filesystem::create_hard_link(path, scratch / "hard.so");
  std::filesystem::create_symlink(scratch / "hard.so", scratch / "soft.so");
  HMODULE module = LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  // Renamed after loading, the original path has no file on disk but must still find the loaded
  // module.
  std::filesystem::rename(path, scratch / "a/renamed.so");
  const std::string names[] = {path, scratch / "hard.so", scratch / "soft.so", scratch / "a/../a/./module.so",
                               scratch / "a/renamed.so"};
  // Each of the five names returns the same handle and adds one reference.
  for (const std::string& name : names) EXPECT_EQ(LoadLibraryA(name.c_str()), module) << name;
  EXPECT_EQ(dllMainCalls.size(), 1u);
  // Five frees undo the five loads of the loop; the reference from the first load remains, so no
  // detach is seen yet.
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(dllMainCalls.size(), 1u);
  EXPECT_TRUE(FreeLibrary(module));
  ASSERT_EQ(dllMainCalls.size(), 2u);
  EXPECT_EQ(dllMainCalls[1].second, DWORD{DLL_PROCESS_DETACH});

  // Unloaded, it is forgotten under every name: the old path is empty again.
  SetLastError(0);
  // After the detach the original path is neither cached nor present on disk, so the load fails
  // with ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(LoadLibraryA(path.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});
}

// The attach fails, so the loader reports a detach right after it and returns no handle, with
// ERROR_DLL_INIT_FAILED.
TEST_F(ModuleLoader, ModuleThatRefusesToAttachIsDetachedAndNotLoaded) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(VELMOR_TEST_REFUSE_MODULE), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_DLL_INIT_FAILED});
  ASSERT_EQ(dllMainCalls.size(), 2u);
  EXPECT_EQ(dllMainCalls[0].second, DWORD{DLL_PROCESS_ATTACH});
  EXPECT_EQ(dllMainCalls[1].second, DWORD{DLL_PROCESS_DETACH});
}

TEST_F(ModuleLoader, LoadFailures) {
  velmor::test::ScratchFolder scratch;
  // The file exists but begins with text instead of an ELF header, which sets it apart from a
  // missing file by its error code.
  velmor::test::WriteBytes(scratch / "text.so", {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  struct Case {
    std::string name;
    DWORD error;
  } cases[] = {
      {scratch / "missing.so", ERROR_MOD_NOT_FOUND},
      {"velmor-no-such-module.so", ERROR_MOD_NOT_FOUND},
      {scratch / "text.so", ERROR_BAD_EXE_FORMAT},
      {"", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Cleared before each case so that an error left by an earlier case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.name.c_str()), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST_F(ModuleLoader, OleAutIsBuiltInAndAnswersUnRegisterTypeLib) {
  // The built-in module is found by name in any letter case, with or without a directory, in
  // Windows or Unix form.
  for (const char* name : {"oleaut32.dll", "OLEAUT32.DLL", "C:\\Windows\\System32\\OleAut32.dll",
                           "/usr/lib/oleaut32.dll"}) {
    HMODULE oleaut = LoadLibraryA(name);
    ASSERT_NE(oleaut, nullptr) << name;
    // The second load yields the same handle and adds a reference; the free that follows leaves
    // one, so lookups through the handle still work.
    EXPECT_EQ(LoadLibraryA("oleaut32.dll"), oleaut);  // one module, counted twice
    EXPECT_TRUE(FreeLibrary(oleaut));
    EXPECT_NE(GetProcAddress(oleaut, "UnRegisterTypeLib"), nullptr);
    // The export is this process's own UnRegisterTypeLib, not a copy loaded from a file.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(oleaut, "UnRegisterTypeLib")),
              reinterpret_cast<void*>(&UnRegisterTypeLib));
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(oleaut, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_PROC_NOT_FOUND});
    // This balances the load made at the top of the iteration.
    EXPECT_TRUE(FreeLibrary(oleaut));
  }
}

TEST_F(ModuleLoader, FileNameIsAbsoluteAndTruncatedAsWindowsDoes) {
  // Loaded through a relative path, the module reports where it really is.
  const std::filesystem::path module = VELMOR_TEST_ATTACH_MODULE;
  const std::filesystem::path here = std::filesystem::current_path();
  // The relative path resolves against the module's folder; the working directory is restored
  // before any ASSERT, so a failure cannot leave it changed.
  std::filesystem::current_path(module.parent_path());
  const std::string relative = "./" + module.filename().string();
  HMODULE loaded = LoadLibraryA(relative.c_str());
  // A data-file load of the same file gets a handle of its own, which must report the same name.
  HMODULE data = LoadLibraryExA(relative.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  std::filesystem::current_path(here);
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(data, nullptr);
  const std::string full = module.string();

  for (HMODULE handle : {loaded, data}) {
    char buffer[MAX_PATH];
    // The returned length does not count the NUL.
    EXPECT_EQ(GetModuleFileNameA(handle, buffer, MAX_PATH), full.size());
    EXPECT_EQ(std::string(buffer), full);
  }

  // A buffer too small: size - 1 characters and a NUL, the size returned, and the error.
  struct Case {
    DWORD size;
    DWORD result;
    size_t written;
  } cases[] = {
      {static_cast<DWORD>(full.size() + 1), static_cast<DWORD>(full.size()), full.size()},
      {static_cast<DWORD>(full.size()), static_cast<DWORD>(full.size()), full.size() - 1},
      {5, 5, 4},
      {1, 1, 0},
  };
  for (const Case& c : cases) {
    // Eight spare '@' bytes beyond the size reveal any write past the end at buffer[c.size].
    std::vector<char> buffer(c.size + 8, '@');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(loaded, buffer.data(), c.size), c.result) << c.size;
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, c.written)) << c.size;
    EXPECT_EQ(buffer[c.size], '@') << "wrote past the buffer of " << c.size;
    // The error is set exactly when the return equals the size passed; otherwise it stays 0.
    EXPECT_EQ(GetLastError(), c.result == c.size ? DWORD{ERROR_INSUFFICIENT_BUFFER} : 0u);
  }
  SetLastError(0);
  // With no buffer and size 0, nothing is written, 0 is returned and the error is still set.
  EXPECT_EQ(GetModuleFileNameA(loaded, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});

  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_TRUE(FreeLibrary(loaded));
}

TEST_F(ModuleLoader, FileNameOfTheProcessAndOfMappedHandles) {
  char buffer[MAX_PATH];
  // A null handle names the process's executable; both sides pass through canonical so that
  // symlinks do not spoil the comparison.
  ASSERT_GT(GetModuleFileNameA(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_EQ(std::filesystem::canonical(buffer), std::filesystem::canonical("/proc/self/exe"));

  HMODULE madeUp = reinterpret_cast<HMODULE>(uintptr_t{0x5A5A0000});
  const char* path = "/opt/It's here/Torvane_VELMOR.so";
  // The hook ties a path to a handle that was never loaded, and GetModuleFileNameA answers from
  // that mapping; the space and the apostrophe in the path must come back unchanged.
  velmor::host::test_hooks::MapModulePath(madeUp, path);
  EXPECT_EQ(GetModuleFileNameA(madeUp, buffer, MAX_PATH), std::strlen(path));
  EXPECT_STREQ(buffer, path);
  velmor::host::test_hooks::UnmapModulePath(madeUp);
  SetLastError(0);
  // Once unmapped, the handle yields 0 and ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(GetModuleFileNameA(madeUp, buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});
}

TEST_F(ModuleLoader, HostModuleResourcesThroughItsCodeHandle) {
  // Loaded as code, not as a data file, the module still answers resource lookups through the same
  // handle; the expected size is the one the resource tests expect for the script.
  HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
  ASSERT_NE(module, nullptr) << GetLastError();
  HRSRC script = FindResourceA(module, MAKEINTRESOURCEA(103), "REGISTRY");
  ASSERT_NE(script, nullptr) << GetLastError();
  EXPECT_EQ(SizeofResource(module, script), 852u);
  EXPECT_NE(GetProcAddress(module, "DllGetClassObject"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace velmor::test
