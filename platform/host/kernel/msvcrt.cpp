// msvcrt.dll as a Windows DLL built by mingw sees it (see msvcrt.h). Where msvcrt and
// glibc agree (the string and memory functions, the heap) the DLL gets glibc's function
// through a thin wrapper in Windows' C calling convention (WINAPIV); where they differ it
// gets msvcrt's behaviour:
// - FILE: msvcrt's is a record of eight fields (32 bytes on 32-bit x86, 48 on x64) and
//   `_iob[0..2]` are stdin, stdout and stderr; the stream functions take such a record and
//   write to the matching host stream.
// - long is 32 bits on both (strtol and strtoul answer in its range).
// - the printf family reads its arguments as the DLL's convention passes them, and its format
//   as msvcrt does (msvcrt_format.cpp).
// - errno: msvcrt numbers its codes its own way past ERANGE; `_errno()` answers a
//   per-thread value in msvcrt's numbering.
// - wide characters are 16 bits (wcslen counts WORDs).
// - locales: msvcrt's category numbers and `struct lconv`, and only the "C" locale.
#include "platform/host/kernel/msvcrt.h"

#include "platform/host/kernel/msvcrt_format.h"
#include "platform/host/windows_types.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmor::host::msvcrt {
namespace {

// msvcrt's FILE: a buffer pointer, a count, the buffer, four ints, a file name pointer.
struct File {
  uintptr_t ptr;
  int32_t cnt;
  uintptr_t base;
  int32_t flag, file, charbuf, bufsiz;
  uintptr_t tmpfname;
};
static_assert(sizeof(File) == (sizeof(void*) == 4 ? 32 : 48));

// _iob: the first three are the standard streams; msvcrt keeps twenty.
File iob[20] = {{0, 0, 0, 0x01, 0, 0, 0, 0}, {0, 0, 0, 0x02, 1, 0, 0, 0}, {0, 0, 0, 0x02, 2, 0, 0, 0}};
int mbCurMax = 1;  // the "C" locale: one byte per character
int fmode = 0;
int commode = 0;

FILE* HostStream(File* file) {
  if (file == &iob[0]) return stdin;
  if (file == &iob[1]) return stdout;
  if (file == &iob[2]) return stderr;
  return nullptr;
}

// msvcrt's numbering agrees with glibc's up to ERANGE (34); past it they part.
struct ErrnoPair {
  int msvcrt, host;
};
constexpr ErrnoPair kErrnoPairs[] = {{36, EDEADLK}, {38, ENAMETOOLONG}, {39, ENOLCK},
                                     {40, ENOSYS},  {41, ENOTEMPTY},    {42, EILSEQ}};

int ErrnoFromHost(int host) {
  if (host <= 34) return host;
  for (const ErrnoPair& pair : kErrnoPairs)
    if (pair.host == host) return pair.msvcrt;
  return EINVAL;  // 22 in both
}

int ErrnoToHost(int code) {
  if (code <= 34) return code;
  for (const ErrnoPair& pair : kErrnoPairs)
    if (pair.msvcrt == code) return pair.host;
  return -1;
}

thread_local int threadErrno = 0;

int* WINAPIV Errno() { return &threadErrno; }

void SetErrnoFromHost() { threadErrno = ErrnoFromHost(errno); }

[[noreturn]] void WINAPIV AmsgExit(int code) {
  std::fprintf(stderr, "velmor: runtime error R60%02d\n", code);
  std::fflush(nullptr);
  _exit(255);
}

[[noreturn]] void WINAPIV Abort() {
  std::fputs("velmor: abnormal program termination\n", stderr);
  std::fflush(nullptr);
  _exit(3);  // what msvcrt's abort ends the process with
}

// Start-up and exit routines of the DLL, called in its own convention.
using Routine = void(WINAPIV*)();

void WINAPIV Initterm(Routine* begin, Routine* end) {
  for (Routine* at = begin; at < end; ++at)
    if (*at != nullptr) (*at)();
}

std::recursive_mutex& RuntimeLock(int number) {
  static std::recursive_mutex* locks = new std::recursive_mutex[64];
  if (number < 0 || number >= 64) AmsgExit(17);  // msvcrt's "unable to initialise a lock"
  return locks[number];
}

void WINAPIV Lock(int number) { RuntimeLock(number).lock(); }
void WINAPIV Unlock(int number) { RuntimeLock(number).unlock(); }

// A DLL's atexit list: msvcrt grows the table the DLL keeps (begin/end pointers it owns).
Routine WINAPIV DllOnExit(Routine routine, Routine** begin, Routine** end) {
  std::lock_guard guard(RuntimeLock(8));  // msvcrt's exit lock
  const size_t count = static_cast<size_t>(*end - *begin);
  auto* table = static_cast<Routine*>(std::realloc(*begin, (count + 1) * sizeof(Routine)));
  if (table == nullptr) return nullptr;
  table[count] = routine;
  *begin = table;
  *end = table + count + 1;
  return routine;
}

std::vector<Routine>& ExitRoutines() {
  static std::vector<Routine>* routines = new std::vector<Routine>;
  return *routines;
}

void RunExitRoutines() {
  std::vector<Routine>& routines = ExitRoutines();
  while (!routines.empty()) {
    Routine routine = routines.back();
    routines.pop_back();
    routine();
  }
}

Routine WINAPIV OnExit(Routine routine) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RunExitRoutines); });
  std::lock_guard guard(RuntimeLock(8));
  ExitRoutines().push_back(routine);
  return routine;
}

// --- streams -------------------------------------------------------------------------

size_t WINAPIV Fwrite(const void* data, size_t size, size_t count, File* file) {
  FILE* stream = HostStream(file);
  if (stream == nullptr) {
    threadErrno = EBADF;
    return 0;
  }
  const size_t written = std::fwrite(data, size, count, stream);
  if (written < count) SetErrnoFromHost();
  return written;
}

int WINAPIV Fputc(int c, File* file) {
  FILE* stream = HostStream(file);
  return stream ? std::fputc(c, stream) : EOF;
}

int WINAPIV Fputs(const char* text, File* file) {
  FILE* stream = HostStream(file);
  return stream ? std::fputs(text, stream) : EOF;
}

int WINAPIV Fflush(File* file) {
  if (file == nullptr) return std::fflush(nullptr);
  FILE* stream = HostStream(file);
  return stream ? std::fflush(stream) : EOF;
}

int WINAPIV Vfprintf(File* file, const char* format, WindowsArguments arguments) {
  FILE* stream = HostStream(file);
  return stream ? PrintWindowsArguments(stream, format, arguments) : -1;
}

int WINAPIV Fprintf(File* file, const char* format, ...) {
  WindowsArguments arguments;
  WINDOWS_VA_START(arguments, format);
  const int result = Vfprintf(file, format, arguments);
  WINDOWS_VA_END(arguments);
  return result;
}

int WINAPIV Printf(const char* format, ...) {
  WindowsArguments arguments;
  WINDOWS_VA_START(arguments, format);
  const int result = PrintWindowsArguments(stdout, format, arguments);
  WINDOWS_VA_END(arguments);
  return result;
}

int WINAPIV Puts(const char* text) { return std::puts(text); }

File* WINAPIV IobFunc() { return iob; }

// --- memory and strings ----------------------------------------------------------------

void* WINAPIV Malloc(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) threadErrno = ENOMEM;
  return block;
}
void* WINAPIV Calloc(size_t count, size_t size) {
  void* block = std::calloc(count, size);
  if (block == nullptr) threadErrno = ENOMEM;
  return block;
}
void* WINAPIV Realloc(void* block, size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) threadErrno = ENOMEM;
  return moved;
}
void WINAPIV Free(void* block) { std::free(block); }
void* WINAPIV Memcpy(void* to, const void* from, size_t size) { return std::memcpy(to, from, size); }
void* WINAPIV Memmove(void* to, const void* from, size_t size) { return std::memmove(to, from, size); }
void* WINAPIV Memset(void* to, int value, size_t size) { return std::memset(to, value, size); }
int WINAPIV Memcmp(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size); }
void* WINAPIV Memchr(const void* data, int value, size_t size) {
  return const_cast<void*>(std::memchr(data, value, size));
}
size_t WINAPIV Strlen(const char* text) { return std::strlen(text); }
int WINAPIV Strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int WINAPIV Strncmp(const char* a, const char* b, size_t count) { return std::strncmp(a, b, count); }
char* WINAPIV Strchr(const char* text, int c) { return const_cast<char*>(std::strchr(text, c)); }
char* WINAPIV Strrchr(const char* text, int c) { return const_cast<char*>(std::strrchr(text, c)); }
char* WINAPIV Strstr(const char* text, const char* part) { return const_cast<char*>(std::strstr(text, part)); }
char* WINAPIV Strcpy(char* to, const char* from) { return std::strcpy(to, from); }
char* WINAPIV Strncpy(char* to, const char* from, size_t count) { return std::strncpy(to, from, count); }
char* WINAPIV Strcat(char* to, const char* from) { return std::strcat(to, from); }
char* WINAPIV Strdup(const char* text) {
  char* copy = static_cast<char*>(Malloc(std::strlen(text) + 1));
  return copy ? std::strcpy(copy, text) : nullptr;
}
int WINAPIV Atoi(const char* text) { return std::atoi(text); }
// A 32-bit long: out of its range is ERANGE and the nearest end, as msvcrt answers.
int32_t WINAPIV Strtol(const char* text, char** end, int base) {
  errno = 0;
  long long value = std::strtoll(text, end, base);
  if (value > INT32_MAX || value < INT32_MIN) {
    value = value > 0 ? INT32_MAX : INT32_MIN;
    errno = ERANGE;
  }
  if (errno != 0) SetErrnoFromHost();
  return static_cast<int32_t>(value);
}
// A 32-bit unsigned long; a minus sign negates the value within those 32 bits.
uint32_t WINAPIV Strtoul(const char* text, char** end, int base) {
  errno = 0;
  const char* digits = text;
  while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) ++digits;
  const bool negative = *digits == '-';
  const unsigned long long value = std::strtoull(text, end, base);
  const unsigned long long magnitude = negative ? 0 - value : value;
  uint32_t result = 0;
  if (errno == 0 && magnitude > UINT32_MAX) errno = ERANGE;
  if (errno == ERANGE)
    result = UINT32_MAX;
  else
    result = negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
  if (errno != 0) SetErrnoFromHost();
  return result;
}
using Comparison = int(WINAPIV*)(const void*, const void*);
void WINAPIV Qsort(void* base, size_t count, size_t size, Comparison compare) {
  // The DLL's comparison is called in its own convention, through glibc's context argument.
  auto call = [](const void* a, const void* b, void* context) {
    return reinterpret_cast<Comparison>(context)(a, b);
  };
  qsort_r(base, count, size, call, reinterpret_cast<void*>(compare));
}

char* WINAPIV Strerror(int code) {
  const int host = ErrnoToHost(code);
  return host < 0 ? const_cast<char*>("Unknown error") : std::strerror(host);
}

// 16-bit wide characters, as on Windows.
size_t WINAPIV Wcslen(const uint16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}
int WINAPIV Wcscmp(const uint16_t* a, const uint16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a < *b ? -1 : *a > *b ? 1 : 0;
}
int WINAPIV Wcsncmp(const uint16_t* a, const uint16_t* b, size_t count) {
  for (; count > 0; --count, ++a, ++b)
    if (*a != *b || *a == 0) return *a < *b ? -1 : *a > *b ? 1 : 0;
  return 0;
}
uint16_t* WINAPIV Wcscpy(uint16_t* to, const uint16_t* from) {
  uint16_t* at = to;
  while ((*at++ = *from++) != 0) {
  }
  return to;
}

int WINAPIV ToLower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
int WINAPIV ToUpper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
int WINAPIV IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r') ? 8 : 0; }
int WINAPIV IsDigit(int c) { return c >= '0' && c <= '9' ? 4 : 0; }
int WINAPIV IsAlpha(int c) { return (c | 32) >= 'a' && (c | 32) <= 'z' ? 0x103 : 0; }

// --- locale: only "C", with msvcrt's categories (LC_ALL 0 .. LC_TIME 5) ------------------

struct Lconv {
  char *decimalPoint, *thousandsSep, *grouping, *intCurrSymbol, *currencySymbol, *monDecimalPoint,
      *monThousandsSep, *monGrouping, *positiveSign, *negativeSign;
  char intFracDigits, fracDigits, pCsPrecedes, pSepBySpace, nCsPrecedes, nSepBySpace, pSignPosn, nSignPosn;
};

char kDot[] = ".";
char kEmpty[] = "";
char kCLocale[] = "C";
Lconv cLconv = {kDot,   kEmpty,   kEmpty,   kEmpty,   kEmpty,   kEmpty,   kEmpty,   kEmpty,   kEmpty,
                kEmpty, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX};

char* WINAPIV SetLocale(int category, const char* locale) {
  if (category < 0 || category > 5) return nullptr;
  if (locale == nullptr || *locale == '\0' || std::strcmp(locale, "C") == 0) return kCLocale;
  return nullptr;  // no other locale here
}

Lconv* WINAPIV LocaleConv() { return &cLconv; }

void WINAPIV Exit(int code) { std::exit(code); }
[[noreturn]] void WINAPIV QuickExit(int code) {
  std::fflush(nullptr);
  _exit(code);
}
void WINAPIV Cexit() { RunExitRoutines(); }

struct Entry {
  const char* name;
  void* address;
};

template <typename Function>
void* Address(Function* function) {
  return reinterpret_cast<void*>(function);
}

const Entry kEntries[] = {
    {"_iob", iob},
    {"__mb_cur_max", &mbCurMax},
    {"_fmode", &fmode},
    {"_commode", &commode},
    {"__iob_func", Address(IobFunc)},
    {"_errno", Address(Errno)},
    {"_initterm", Address(Initterm)},
    {"_amsg_exit", Address(AmsgExit)},
    {"_lock", Address(Lock)},
    {"_unlock", Address(Unlock)},
    {"__dllonexit", Address(DllOnExit)},
    {"_onexit", Address(OnExit)},
    {"abort", Address(Abort)},
    {"exit", Address(Exit)},
    {"_exit", Address(QuickExit)},
    {"_cexit", Address(Cexit)},
    {"malloc", Address(Malloc)},
    {"calloc", Address(Calloc)},
    {"realloc", Address(Realloc)},
    {"free", Address(Free)},
    {"memcpy", Address(Memcpy)},
    {"memmove", Address(Memmove)},
    {"memset", Address(Memset)},
    {"memcmp", Address(Memcmp)},
    {"memchr", Address(Memchr)},
    {"strlen", Address(Strlen)},
    {"strcmp", Address(Strcmp)},
    {"strncmp", Address(Strncmp)},
    {"strchr", Address(Strchr)},
    {"strrchr", Address(Strrchr)},
    {"strstr", Address(Strstr)},
    {"strcpy", Address(Strcpy)},
    {"strncpy", Address(Strncpy)},
    {"strcat", Address(Strcat)},
    {"_strdup", Address(Strdup)},
    {"atoi", Address(Atoi)},
    {"strtol", Address(Strtol)},
    {"strtoul", Address(Strtoul)},
    {"qsort", Address(Qsort)},
    {"strerror", Address(Strerror)},
    {"wcslen", Address(Wcslen)},
    {"wcscmp", Address(Wcscmp)},
    {"wcsncmp", Address(Wcsncmp)},
    {"wcscpy", Address(Wcscpy)},
    {"tolower", Address(ToLower)},
    {"toupper", Address(ToUpper)},
    {"isspace", Address(IsSpace)},
    {"isdigit", Address(IsDigit)},
    {"isalpha", Address(IsAlpha)},
    {"setlocale", Address(SetLocale)},
    {"localeconv", Address(LocaleConv)},
    {"fwrite", Address(Fwrite)},
    {"fputc", Address(Fputc)},
    {"fputs", Address(Fputs)},
    {"fflush", Address(Fflush)},
    {"vfprintf", Address(Vfprintf)},
    {"fprintf", Address(Fprintf)},
    {"printf", Address(Printf)},
    {"puts", Address(Puts)},
};

}  // namespace

void* Find(std::string_view name) {
  for (const Entry& entry : kEntries)
    if (name == entry.name) return entry.address;
  return nullptr;
}

size_t Count() { return std::size(kEntries); }

const char* NameAt(size_t index) { return index < Count() ? kEntries[index].name : nullptr; }

}  // namespace velmor::host::msvcrt
