// Running a DLL of our own (fixture/edge_module.c, built for this process's bitness) through
// the loader: the order of TLS callbacks and entry point, counted loads, relocation when the
// preferred base is taken, an import the platform lacks, and thread blocks (on %fs for
// 32-bit code, %gs for x64 code) given to threads and taken back.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/kernel/thread_block.h"
#include "platform/platform.h"
#include "tests/support/files.h"

namespace {

// What the process-end test sees: the edge module's record of its calls, and the host
// module's DllMain calls, each detach with the edge module's record at that moment.
char processEndLog[64];
std::string hostCalls;

}  // namespace

// Called by the host fixture module's DllMain.
extern "C" __attribute__((visibility("default"))) void VelmorTestReportDllMain(void*, unsigned reason,
                                                                               void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) hostCalls += "a";
  if (reason == DLL_PROCESS_DETACH)
    hostCalls += std::string(reserved != nullptr ? "D" : "d") + "(edge " + processEndLog + ")";
}

namespace velmor::test {
namespace {

constexpr uintptr_t kEdgeBase = VELMOR_EDGE_BASE;

// The fixture's exports, C functions in Windows' C calling convention.
using SetLogRoutine = void(WINAPIV*)(char*);
using TextRoutine = const char*(WINAPIV*)();
using PlainRoutine = void(WINAPIV*)();

template <typename Pointer>
Pointer Export(HMODULE module, const char* name) {
  return reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The thread block's own address (Self), and its stack bounds, as the DLL's code reads them.
struct BlockView {
  uintptr_t self, stackBase, stackLimit;
};
BlockView ReadThreadBlock() {
  BlockView view{};
#if defined(__i386__)
  asm volatile("movl %%fs:0x18, %0"
               : "=r"(view.self));
  asm volatile("movl %%fs:0x04, %0"
               : "=r"(view.stackBase));
  asm volatile("movl %%fs:0x08, %0"
               : "=r"(view.stackLimit));
#else
  asm volatile("movq %%gs:0x30, %0"
               : "=r"(view.self));
  asm volatile("movq %%gs:0x08, %0"
               : "=r"(view.stackBase));
  asm volatile("movq %%gs:0x10, %0"
               : "=r"(view.stackLimit));
#endif
  return view;
}

size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

// Whether any mapping of the process covers `address`.
bool IsMapped(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && at >= start && at < end) return true;
  }
  return false;
}

// The sanitizers' own allocators map memory as they go, so only the count of a plain build
// says that nothing else was left behind.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMappingsCountable = false;
#else
constexpr bool kMappingsCountable = true;
#endif

TEST(PeRun, AttachedOnceDetachedOnceWithTlsCallbacksAround) {
  char log[64] = {};
  HMODULE module = LoadLibraryA(VELMOR_EDGE_MODULE);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(module), kEdgeBase);  // its image base, as on Windows
  EXPECT_EQ(LoadLibraryA(VELMOR_EDGE_MODULE), module);
  // Another path to the same file is the same module, not a second copy.
  velmor::test::ScratchFolder scratch;
  const std::string link = scratch / "LINK.DLL";
  std::filesystem::create_symlink(VELMOR_EDGE_MODULE, link);
  EXPECT_EQ(LoadLibraryA(link.c_str()), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA("EDGE_MODULE"), module);
  char path[4096];
  ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
  EXPECT_STREQ(path, VELMOR_EDGE_MODULE);

  Export<SetLogRoutine>(module, "SetLog")(log);
  EXPECT_STREQ(log, "ta");  // TLS callback, then the entry point
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_STREQ(log, "ta");  // still loaded once
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_STREQ(log, "tadu");  // the entry point, then the TLS callback
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Windows detaches every DLL still loaded when the process ends, the last loaded first, with
// DllMain's reserved argument not null; host modules and Windows DLLs alike. The child
// process prints what it saw from an exit handler registered before any module was loaded,
// which runs after the modules' detach.
TEST(PeRun, ModulesStillLoadedAreDetachedWhenTheProcessEnds) {
  // A fresh process, with no module loaded yet and so no exit handler registered before ours.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::fprintf(stderr, "edge %s; host %s\n", processEndLog, hostCalls.c_str()); });
        HMODULE edge = LoadLibraryA(VELMOR_EDGE_MODULE);
        if (edge == nullptr) std::_Exit(2);
        Export<SetLogRoutine>(edge, "SetLog")(processEndLog);
        if (LoadLibraryA(VELMOR_TEST_ATTACH_MODULE) == nullptr) std::_Exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "edge taDu; host aD\\(edge ta\\)");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(PeRun, RelocatedWhenThePreferredBaseIsTaken) {
  void* squatter = mmap(reinterpret_cast<void*>(kEdgeBase), 4096, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(squatter, reinterpret_cast<void*>(kEdgeBase));
  HMODULE module = LoadLibraryA(VELMOR_EDGE_MODULE);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_NE(reinterpret_cast<uintptr_t>(module), kEdgeBase);
  const char* greeting = Export<TextRoutine>(module, "Greeting")();
  EXPECT_STREQ(greeting, "relocated");
  EXPECT_GT(reinterpret_cast<uintptr_t>(greeting), reinterpret_cast<uintptr_t>(module));
  EXPECT_TRUE(FreeLibrary(module));
  munmap(squatter, 4096);
}

TEST(PeRun, MissingImportFailsOnlyWhenCalled) {
  HMODULE module = LoadLibraryA(VELMOR_EDGE_MODULE);
  ASSERT_NE(module, nullptr) << "a missing import must not stop loading";
  auto callMissing = Export<PlainRoutine>(module, "CallMissing");
  ASSERT_NE(callMissing, nullptr);
  EXPECT_EXIT(callMissing(), ::testing::ExitedWithCode(1),
              "velmor: edge_module.dll called KERNEL32.dll!Beep, which this platform does not provide");
  EXPECT_TRUE(FreeLibrary(module));
}

// Each thread that enters the DLL through an export gets its own block (Self pointing at
// itself, its own stack bounds), and gives it back when it ends.
TEST(PeRun, ThreadsEnteringTheDllGetTheirOwnBlocks) {
  HMODULE module = LoadLibraryA(VELMOR_EDGE_MODULE);
  ASSERT_NE(module, nullptr);
  auto order = Export<TextRoutine>(module, "Order");
  const long before = velmor::host::LiveThreadBlocks();
  std::atomic<int> good{0};
  std::vector<uintptr_t> selves(8);
  std::latch allInside(8);  // all blocks alive at once, so none is reused by another thread
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const char first = order()[0];
      allInside.arrive_and_wait();
      if (first != 't') return;
      const BlockView block = ReadThreadBlock();
      const auto here = reinterpret_cast<uintptr_t>(&block);
      selves[i] = block.self;
      if (block.self != 0 && block.self == reinterpret_cast<uintptr_t>(velmor::host::CurrentThreadBlock()) &&
          block.stackLimit < here && here < block.stackBase)
        ++good;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 8);
  std::sort(selves.begin(), selves.end());
  EXPECT_EQ(std::unique(selves.begin(), selves.end()), selves.end());
  EXPECT_EQ(velmor::host::LiveThreadBlocks(), before);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(PeRun, LoadFreeLoopLeavesNothingBehind) {
  HMODULE module = LoadLibraryA(VELMOR_EDGE_MODULE);  // the first load makes what stays
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(FreeLibrary(module));
  const size_t mappings = MappingCount();
  const long blocks = velmor::host::LiveThreadBlocks();
  for (int i = 0; i < 100; ++i) {
    module = LoadLibraryA(VELMOR_EDGE_MODULE);
    ASSERT_NE(module, nullptr);
    char log[64] = {};
    const auto setLog = Export<SetLogRoutine>(module, "SetLog");  // through the module's thunk page
    setLog(log);
    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_STREQ(log, "tadu") << "round " << i;
    // The image and its thunks are gone.
    ASSERT_FALSE(IsMapped(module)) << "round " << i;
    ASSERT_FALSE(IsMapped(reinterpret_cast<const void*>(setLog))) << "round " << i;
  }
  if (kMappingsCountable) {
    EXPECT_EQ(MappingCount(), mappings);
  }
  EXPECT_EQ(velmor::host::LiveThreadBlocks(), blocks);
}

}  // namespace
}  // namespace velmor::test
