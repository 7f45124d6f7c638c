// msvcrt.dll as a Windows DLL built by mingw sees it (see msvcrt.h). Where msvcrt and
// glibc agree (the string and memory functions, the heap) the DLL gets glibc's function
// through a thin cdecl wrapper; where they differ it gets msvcrt's behaviour:
// - FILE: msvcrt's is a 32-byte record and `_iob[0..2]` are stdin, stdout and stderr; the
//   stream functions take such a record and write to the matching host stream.
// - errno: msvcrt numbers its codes its own way past ERANGE; `_errno()` answers a
//   per-thread value in msvcrt's numbering.
// - wide characters are 16 bits (wcslen counts WORDs).
// - locales: msvcrt's category numbers and `struct lconv`, and only the "C" locale.
#include "platform/host/kernel/msvcrt.h"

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

// msvcrt's FILE on 32-bit x86: eight 32-bit fields.
struct File {
  uint32_t ptr, cnt, base, flag, file, charbuf, bufsiz, tmpfname;
};
static_assert(sizeof(File) == 32);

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

int* Errno() { return &threadErrno; }

void SetErrnoFromHost() { threadErrno = ErrnoFromHost(errno); }

[[noreturn]] void AmsgExit(int code) {
  std::fprintf(stderr, "velmor: runtime error R60%02d\n", code);
  std::fflush(nullptr);
  _exit(255);
}

[[noreturn]] void Abort() {
  std::fputs("velmor: abnormal program termination\n", stderr);
  std::fflush(nullptr);
  _exit(3);  // what msvcrt's abort ends the process with
}

using Routine = void (*)();

void Initterm(Routine* begin, Routine* end) {
  for (Routine* at = begin; at < end; ++at)
    if (*at != nullptr) (*at)();
}

std::recursive_mutex& RuntimeLock(int number) {
  static std::recursive_mutex* locks = new std::recursive_mutex[64];
  if (number < 0 || number >= 64) AmsgExit(17);  // msvcrt's "unable to initialise a lock"
  return locks[number];
}

void Lock(int number) { RuntimeLock(number).lock(); }
void Unlock(int number) { RuntimeLock(number).unlock(); }

// A DLL's atexit list: msvcrt grows the table the DLL keeps (begin/end pointers it owns).
Routine DllOnExit(Routine routine, Routine** begin, Routine** end) {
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

Routine OnExit(Routine routine) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RunExitRoutines); });
  std::lock_guard guard(RuntimeLock(8));
  ExitRoutines().push_back(routine);
  return routine;
}

// --- streams -------------------------------------------------------------------------

size_t Fwrite(const void* data, size_t size, size_t count, File* file) {
  FILE* stream = HostStream(file);
  if (stream == nullptr) {
    threadErrno = EBADF;
    return 0;
  }
  const size_t written = std::fwrite(data, size, count, stream);
  if (written < count) SetErrnoFromHost();
  return written;
}

int Fputc(int c, File* file) {
  FILE* stream = HostStream(file);
  return stream ? std::fputc(c, stream) : EOF;
}

int Fputs(const char* text, File* file) {
  FILE* stream = HostStream(file);
  return stream ? std::fputs(text, stream) : EOF;
}

int Fflush(File* file) {
  if (file == nullptr) return std::fflush(nullptr);
  FILE* stream = HostStream(file);
  return stream ? std::fflush(stream) : EOF;
}

int Vfprintf(File* file, const char* format, va_list arguments) {
  FILE* stream = HostStream(file);
  return stream ? std::vfprintf(stream, format, arguments) : -1;
}

int Fprintf(File* file, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = Vfprintf(file, format, arguments);
  va_end(arguments);
  return result;
}

int Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  return result;
}

int Puts(const char* text) { return std::puts(text); }

File* IobFunc() { return iob; }

// --- memory and strings ----------------------------------------------------------------

void* Malloc(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) threadErrno = ENOMEM;
  return block;
}
void* Calloc(size_t count, size_t size) {
  void* block = std::calloc(count, size);
  if (block == nullptr) threadErrno = ENOMEM;
  return block;
}
void* Realloc(void* block, size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) threadErrno = ENOMEM;
  return moved;
}
void Free(void* block) { std::free(block); }
void* Memcpy(void* to, const void* from, size_t size) { return std::memcpy(to, from, size); }
void* Memmove(void* to, const void* from, size_t size) { return std::memmove(to, from, size); }
void* Memset(void* to, int value, size_t size) { return std::memset(to, value, size); }
int Memcmp(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size); }
void* Memchr(const void* data, int value, size_t size) {
  return const_cast<void*>(std::memchr(data, value, size));
}
size_t Strlen(const char* text) { return std::strlen(text); }
int Strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int Strncmp(const char* a, const char* b, size_t count) { return std::strncmp(a, b, count); }
char* Strchr(const char* text, int c) { return const_cast<char*>(std::strchr(text, c)); }
char* Strrchr(const char* text, int c) { return const_cast<char*>(std::strrchr(text, c)); }
char* Strstr(const char* text, const char* part) { return const_cast<char*>(std::strstr(text, part)); }
char* Strcpy(char* to, const char* from) { return std::strcpy(to, from); }
char* Strncpy(char* to, const char* from, size_t count) { return std::strncpy(to, from, count); }
char* Strcat(char* to, const char* from) { return std::strcat(to, from); }
char* Strdup(const char* text) {
  char* copy = static_cast<char*>(Malloc(std::strlen(text) + 1));
  return copy ? std::strcpy(copy, text) : nullptr;
}
int Atoi(const char* text) { return std::atoi(text); }
long Strtol(const char* text, char** end, int base) {
  errno = 0;
  const long value = std::strtol(text, end, base);
  if (errno != 0) SetErrnoFromHost();
  return value;
}
unsigned long Strtoul(const char* text, char** end, int base) {
  errno = 0;
  const unsigned long value = std::strtoul(text, end, base);
  if (errno != 0) SetErrnoFromHost();
  return value;
}
void Qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
  std::qsort(base, count, size, compare);
}

char* Strerror(int code) {
  const int host = ErrnoToHost(code);
  return host < 0 ? const_cast<char*>("Unknown error") : std::strerror(host);
}

// 16-bit wide characters, as on Windows.
size_t Wcslen(const uint16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}
int Wcscmp(const uint16_t* a, const uint16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a < *b ? -1 : *a > *b ? 1 : 0;
}
int Wcsncmp(const uint16_t* a, const uint16_t* b, size_t count) {
  for (; count > 0; --count, ++a, ++b)
    if (*a != *b || *a == 0) return *a < *b ? -1 : *a > *b ? 1 : 0;
  return 0;
}
uint16_t* Wcscpy(uint16_t* to, const uint16_t* from) {
  uint16_t* at = to;
  while ((*at++ = *from++) != 0) {
  }
  return to;
}

int ToLower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
int ToUpper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
int IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r') ? 8 : 0; }
int IsDigit(int c) { return c >= '0' && c <= '9' ? 4 : 0; }
int IsAlpha(int c) { return (c | 32) >= 'a' && (c | 32) <= 'z' ? 0x103 : 0; }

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

char* SetLocale(int category, const char* locale) {
  if (category < 0 || category > 5) return nullptr;
  if (locale == nullptr || *locale == '\0' || std::strcmp(locale, "C") == 0) return kCLocale;
  return nullptr;  // no other locale here
}

Lconv* LocaleConv() { return &cLconv; }

void Exit(int code) { std::exit(code); }
[[noreturn]] void QuickExit(int code) {
  std::fflush(nullptr);
  _exit(code);
}
void Cexit() { RunExitRoutines(); }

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
