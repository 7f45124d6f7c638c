// The C runtime and kernel services a loaded DLL binds to, where they must answer as msvcrt
// and kernel32 do rather than as glibc would: 16-bit wide characters, msvcrt's FILE records
// and errno numbering, its locale categories, its DLL exit tables; semaphores, TLS indices
// and page protection. They are functions of this process in Windows' calling conventions
// (WINAPI, and WINAPIV for the C runtime), so every build can call them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/kernel/kernel_threads.h"
#include "platform/host/modules/pe_api_table.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

// An msvcrt function or variable, as a pointer of type `Pointer`.
template <typename Pointer>
Pointer Msvcrt(const char* name) {
  void* address = velmor::host::FindPlatformExport("msvcrt.dll", name);
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<Pointer>(address);
}

// msvcrt's FILE: eight fields, three of them pointers.
constexpr size_t kFileSize = sizeof(void*) == 4 ? 32 : 48;

using Routine = void(WINAPIV*)();
int calls;
void WINAPIV Nothing() {}
void WINAPIV Other() {}
void WINAPIV AddOne() { ++calls; }
void WINAPIV AddTen() { calls += 10; }
int WINAPIV Descending(const void* a, const void* b) {
  return *static_cast<const int*>(b) - *static_cast<const int*>(a);
}

TEST(RuntimeStandIns, MsvcrtAnswersAsMsvcrt) {
  const uint16_t wide[] = {u'a', 0xD83D, 0xDE00, u'b', 0};  // a surrogate pair counts two
  EXPECT_EQ(Msvcrt<size_t(WINAPIV*)(const uint16_t*)>("wcslen")(wide), 4u);

  // _iob is an array of FILE records, the second one stdout.
  auto* iob = Msvcrt<uint8_t*>("_iob");
  EXPECT_EQ(Msvcrt<uint8_t*(WINAPIV*)()>("__iob_func")(), iob);
  uint8_t* out = iob + kFileSize;
  EXPECT_EQ(Msvcrt<size_t(WINAPIV*)(const void*, size_t, size_t, void*)>("fwrite")("", 1, 0, out), 0u);
  testing::internal::CaptureStdout();
  Msvcrt<int(WINAPIV*)(int, void*)>("fputc")('x', out);
  Msvcrt<int(WINAPIV*)(const char*, void*)>("fputs")("yz", out);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "xyz");
  EXPECT_EQ(*Msvcrt<int*>("__mb_cur_max"), 1);

  // msvcrt's own errno numbers: ERANGE is 34 in both, EDEADLK 36 (glibc: 35), EILSEQ 42;
  // and its 32-bit long.
  auto strtol = Msvcrt<int32_t(WINAPIV*)(const char*, char**, int)>("strtol");
  auto strtoul = Msvcrt<uint32_t(WINAPIV*)(const char*, char**, int)>("strtoul");
  auto errnoOf = Msvcrt<int*(WINAPIV*)()>("_errno");
  EXPECT_EQ(strtol("99999999999999999999", nullptr, 10), INT32_MAX);
  EXPECT_EQ(*errnoOf(), 34);
  EXPECT_EQ(strtol("-4294967296", nullptr, 10), INT32_MIN);
  EXPECT_EQ(strtol(" -42", nullptr, 10), -42);
  EXPECT_EQ(strtoul("4294967296", nullptr, 10), UINT32_MAX);
  EXPECT_EQ(*errnoOf(), 34);
  *errnoOf() = 0;
  EXPECT_EQ(strtoul("-1", nullptr, 10), UINT32_MAX);
  EXPECT_EQ(strtoul("0x10", nullptr, 16), 16u);
  EXPECT_EQ(*errnoOf(), 0);
  auto strerror = Msvcrt<char*(WINAPIV*)(int)>("strerror");
  EXPECT_STREQ(strerror(36), std::strerror(EDEADLK));
  EXPECT_STREQ(strerror(42), std::strerror(EILSEQ));

  // Categories numbered as msvcrt numbers them (LC_ALL 0 .. LC_TIME 5); only "C" exists.
  auto setlocale = Msvcrt<char*(WINAPIV*)(int, const char*)>("setlocale");
  EXPECT_STREQ(setlocale(0, nullptr), "C");
  EXPECT_STREQ(setlocale(5, ""), "C");
  EXPECT_EQ(setlocale(6, nullptr), nullptr);
  EXPECT_EQ(setlocale(2, "German_Germany.1252"), nullptr);
  EXPECT_STREQ(*Msvcrt<char**(WINAPIV*)()>("localeconv")(), ".");

  // A DLL's exit table grows in the memory the DLL holds the ends of.
  Routine* begin = static_cast<Routine*>(std::malloc(sizeof(Routine)));
  Routine* end = begin;
  auto dllOnExit = Msvcrt<Routine(WINAPIV*)(Routine, Routine**, Routine**)>("__dllonexit");
  EXPECT_EQ(dllOnExit(&Nothing, &begin, &end), &Nothing);
  EXPECT_EQ(dllOnExit(&Other, &begin, &end), &Other);
  ASSERT_EQ(end - begin, 2);
  EXPECT_EQ(begin[1], &Other);
  std::free(begin);

  calls = 0;
  Routine table[] = {&AddOne, nullptr, &AddTen};
  Msvcrt<void(WINAPIV*)(Routine*, Routine*)>("_initterm")(table, table + 3);
  EXPECT_EQ(calls, 11);

  // The DLL's comparison is called in its own convention.
  int numbers[] = {3, 1, 4, 1, 5};
  Msvcrt<void(WINAPIV*)(void*, size_t, size_t, int(WINAPIV*)(const void*, const void*))>("qsort")(
      numbers, 5, sizeof(int), &Descending);
  EXPECT_EQ(std::vector<int>(numbers, numbers + 5), (std::vector<int>{5, 4, 3, 1, 1}));
}

// printf reads its arguments as the caller's convention passes them, and the format as msvcrt
// does: long is 32 bits, I64 a size, %S and %ls 16-bit text, %p upper-case digits without 0x.
TEST(RuntimeStandIns, PrintfReadsTheFormatAsMsvcrt) {
  auto printf = Msvcrt<int(WINAPIV*)(const char*, ...)>("printf");
  auto fprintf = Msvcrt<int(WINAPIV*)(void*, const char*, ...)>("fprintf");
  testing::internal::CaptureStdout();
  const int written = printf("%d|%ld|%I64d|%lld|%5.1f|%-3s|%ls|%S|%hs|%c|%*d|%%|%p|%n|%q", -1, -2L,
                             int64_t{1} << 40, -(int64_t{1} << 33), 2.5, "ab", u"wide", u"W\u00e9", "narrow",
                             'z', 4, 7, reinterpret_cast<void*>(0xAB), nullptr);
  fprintf(Msvcrt<uint8_t*>("_iob") + kFileSize, "[%s %u]", "end", 42u);
  std::fflush(stdout);
  const std::string expected = std::string("-1|-2|1099511627776|-8589934592|  2.5|ab |wide|W\u00e9|narrow|z|   7|%|") +
                               (sizeof(void*) == 8 ? "00000000000000AB" : "000000AB") + "||%q";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "[end 42]");
  EXPECT_EQ(written, static_cast<int>(expected.size()));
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
