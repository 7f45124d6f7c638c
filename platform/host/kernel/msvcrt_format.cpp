// msvcrt's printf for a Windows DLL (see msvcrt_format.h). Each conversion is taken apart
// here, its argument read from the DLL's list at the size msvcrt gives it, and handed to
// glibc as one conversion of a size glibc reads the same way.
#include "platform/host/kernel/msvcrt_format.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "platform/host/text/text_unicode.h"

namespace velmor::host::msvcrt {
namespace {

enum class Size { Default, Char, Short, Long, LongLong, Wide };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <typename Value>
void Append(std::string& out, const std::string& conversion, Value value) {
  const int length = std::snprintf(nullptr, 0, conversion.c_str(), value);
  if (length <= 0) return;
  const size_t at = out.size();
  out.resize(at + size_t(length) + 1);
  std::snprintf(out.data() + at, size_t(length) + 1, conversion.c_str(), value);
  out.resize(at + size_t(length));
}

// A size prefix: what follows the flags, width and precision.
Size ReadSize(const char*& at) {
  if (std::strncmp(at, "I64", 3) == 0) return at += 3, Size::LongLong;
  if (std::strncmp(at, "I32", 3) == 0) return at += 3, Size::Default;
  if (std::strncmp(at, "ll", 2) == 0) return at += 2, Size::LongLong;
  if (std::strncmp(at, "hh", 2) == 0) return at += 2, Size::Char;
  switch (*at) {
    case 'I':  // pointer-sized
    case 'z':
    case 't': return ++at, sizeof(void*) == 8 ? Size::LongLong : Size::Default;
    case 'j': return ++at, Size::LongLong;
    case 'l': return ++at, Size::Long;  // 32 bits for numbers, 16-bit characters for text
    case 'w': return ++at, Size::Wide;
    case 'h': return ++at, Size::Short;
    case 'L': return ++at, Size::Default;  // long double is double
    default: return Size::Default;
  }
}

// Whether %c or %s at `size` takes 16-bit characters: the capital forms do unless h says
// narrow, the small ones do when l or w say wide.
bool WideText(char conversion, Size size) {
  if (conversion == 'S' || conversion == 'C') return size != Size::Short;
  return size == Size::Long || size == Size::Wide;
}

void AppendWideText(std::string& out, const std::string& directive, const char16_t* text) {
  if (text == nullptr) return Append(out, directive + "s", "(null)");
  size_t length = 0;
  while (text[length] != 0) ++length;
  Append(out, directive + "s", text::Utf16ToUtf8Lossy(std::u16string_view(text, length)).c_str());
}

// The flags, width and precision of a conversion as glibc is to read them, a width or
// precision of * taken from the arguments.
std::string ReadDirective(const char*& at, WindowsArguments& arguments) {
  std::string directive = "%";
  while (*at != '\0' && std::strchr("-+ #0", *at) != nullptr) directive += *at++;
  if (*at == '*') {
    directive += std::to_string(va_arg(arguments, int));
    ++at;
  }
  while (IsDigit(*at)) directive += *at++;
  if (*at == '.') {
    directive += *at++;
    if (*at == '*') {
      directive += std::to_string(va_arg(arguments, int));
      ++at;
    }
    while (IsDigit(*at)) directive += *at++;
  }
  return directive;
}

// Appends one conversion, its argument read at the size msvcrt gives it; false for a
// character that is no conversion.
bool AppendConversion(std::string& out, const std::string& directive, char conversion, Size size,
                      WindowsArguments& arguments) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (size == Size::LongLong)
        Append(out, directive + "ll" + conversion, va_arg(arguments, long long));
      else
        Append(out,
               directive +
                   (size == Size::Short  ? "h"
                    : size == Size::Char ? "hh"
                                         : "") +
                   conversion,
               va_arg(arguments, int));
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': Append(out, directive + conversion, va_arg(arguments, double)); return true;
    case 'c':
    case 'C':
      if (WideText(conversion, size)) {
        const char16_t unit[2] = {char16_t(va_arg(arguments, int)), 0};
        AppendWideText(out, directive, unit);
      } else {
        Append(out, directive + "c", va_arg(arguments, int));
      }
      return true;
    case 's':
    case 'S':
      if (WideText(conversion, size)) {
        AppendWideText(out, directive, va_arg(arguments, const char16_t*));
      } else {
        const char* text = va_arg(arguments, const char*);
        Append(out, directive + "s", text != nullptr ? text : "(null)");
      }
      return true;
    case 'p':  // upper-case digits, as many as a pointer has, without 0x
      Append(out, "%0" + std::to_string(2 * sizeof(void*)) + PRIXPTR,
             reinterpret_cast<uintptr_t>(va_arg(arguments, void*)));
      return true;
    case 'n': (void)va_arg(arguments, void*); return true;  // msvcrt refuses to write through %n
    case '%': out += '%'; return true;
    default: return false;
  }
}

}  // namespace

int PrintWindowsArguments(FILE* stream, const char* format, WindowsArguments arguments) {
  std::string out;
  for (const char* at = format; *at != '\0';) {
    if (*at != '%') {
      out += *at++;
      continue;
    }
    const char* start = at++;
    const std::string directive = ReadDirective(at, arguments);
    const Size size = ReadSize(at);
    const char conversion = *at;
    if (conversion == '\0') {
      out.append(start);  // an unfinished conversion at the end: written as it stands
      break;
    }
    ++at;
    if (!AppendConversion(out, directive, conversion, size, arguments))
      out.append(start, at);  // not a conversion: written as it stands
  }
  return std::fwrite(out.data(), 1, out.size(), stream) == out.size() ? int(out.size()) : -1;
}

}  // namespace velmor::host::msvcrt
