// The C runtime and kernel services a loaded DLL binds to, where they must answer as msvcrt
// and kernel32 do rather than as glibc would: 16-bit wide characters, msvcrt's FILE records
// and errno numbering, its locale categories, its DLL exit tables; semaphores, TLS indices
// and page protection. They are plain functions, so every build can call them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host/kernel/kernel_threads.h"
#include "platform/host/modules/pe_api_table.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

template <typename Function>
Function* Msvcrt(const char* name) {
  void* address = velmor::host::FindPlatformExport("msvcrt.dll", name);
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<Function*>(address);
}

TEST(RuntimeStandIns, MsvcrtAnswersAsMsvcrt) {
  const uint16_t wide[] = {u'a', 0xD83D, 0xDE00, u'b', 0};  // a surrogate pair counts two
  EXPECT_EQ(Msvcrt<size_t(const uint16_t*)>("wcslen")(wide), 4u);

  // _iob is an array of 32-byte records, the second one stdout.
  auto* iob = Msvcrt<uint8_t>("_iob");
  EXPECT_EQ(Msvcrt<size_t(const void*, size_t, size_t, void*)>("fwrite")("", 1, 0, iob + 32), 0u);
  testing::internal::CaptureStdout();
  Msvcrt<int(int, void*)>("fputc")('x', iob + 32);
  Msvcrt<int(const char*, void*)>("fputs")("yz", iob + 32);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "xyz");
  EXPECT_EQ(*Msvcrt<int>("__mb_cur_max"), 1);

  // msvcrt's own errno numbers: ERANGE is 34 in both, EDEADLK 36 (glibc: 35), EILSEQ 42.
  auto strtol = Msvcrt<long(const char*, char**, int)>("strtol");
  auto errnoOf = Msvcrt<int*()>("_errno");
  strtol("99999999999999999999", nullptr, 10);
  EXPECT_EQ(*errnoOf(), 34);
  auto strerror = Msvcrt<char*(int)>("strerror");
  EXPECT_STREQ(strerror(36), std::strerror(EDEADLK));
  EXPECT_STREQ(strerror(42), std::strerror(EILSEQ));

  // Categories numbered as msvcrt numbers them (LC_ALL 0 .. LC_TIME 5); only "C" exists.
  auto setlocale = Msvcrt<char*(int, const char*)>("setlocale");
  EXPECT_STREQ(setlocale(0, nullptr), "C");
  EXPECT_STREQ(setlocale(5, ""), "C");
  EXPECT_EQ(setlocale(6, nullptr), nullptr);
  EXPECT_EQ(setlocale(2, "German_Germany.1252"), nullptr);
  EXPECT_STREQ(*Msvcrt<char**()>("localeconv")(), ".");

  // A DLL's exit table grows in the memory the DLL holds the ends of.
  using Routine = void (*)();
  Routine* begin = static_cast<Routine*>(std::malloc(sizeof(Routine)));
  Routine* end = begin;
  auto dllOnExit = Msvcrt<Routine(Routine, Routine**, Routine**)>("__dllonexit");
  Routine first = [] {}, second = [] {};
  EXPECT_EQ(dllOnExit(first, &begin, &end), first);
  EXPECT_EQ(dllOnExit(second, &begin, &end), second);
  ASSERT_EQ(end - begin, 2);
  EXPECT_EQ(begin[1], second);
  std::free(begin);

  static int calls;
  calls = 0;
  Routine table[] = {[] { ++calls; }, nullptr, [] { calls += 10; }};
  Msvcrt<void(Routine*, Routine*)>("_initterm")(table, table + 3);
  EXPECT_EQ(calls, 11);
}

TEST(RuntimeStandIns, KernelServices) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 10), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));  // past the maximum
  EXPECT_TRUE(CloseHandle(semaphore));
  EXPECT_FALSE(CloseHandle(semaphore));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  const DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  int value = 0;
  EXPECT_TRUE(TlsSetValue(index, &value));
  EXPECT_EQ(TlsGetValue(index), &value);
  EXPECT_TRUE(TlsFree(index));

  // Page protection as Windows reports it, changed and reported back.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(static_cast<char*>(page) + 100, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.BaseAddress, page);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
  DWORD old = 0;
  EXPECT_TRUE(VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_READWRITE));
  ASSERT_EQ(VirtualQuery(page, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  munmap(page, 4096);

  EXPECT_FALSE(IsDBCSLeadByteEx(1252, 0x81));
  EXPECT_TRUE(IsDBCSLeadByteEx(932, 0x81));
  EXPECT_FALSE(IsDBCSLeadByteEx(932, 0x41));
}

TEST(RuntimeStandIns, GetModuleHandleFindsLoadedModulesOnly) {
  // The toolchain's startup code asks for libgcc's DLL and must be told it is not there.
  EXPECT_EQ(GetModuleHandleA("libgcc_s_dw2-1.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(u"msvcrt.dll"), nullptr);
  HMODULE oleaut = LoadLibraryA("OLEAUT32.DLL");
  ASSERT_NE(oleaut, nullptr);
  EXPECT_EQ(GetModuleHandleA("oleaut32"), oleaut);
  EXPECT_TRUE(FreeLibrary(oleaut));
}

}  // namespace
}  // namespace velmor::test
