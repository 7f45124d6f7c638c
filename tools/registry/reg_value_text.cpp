/*
 * Converts stored registry values to and from the text the reg commands use: type names, data as
 * reg.exe-style text or as JSON, and data given on a command line encoded into the registry's byte
 * form. Small byte helpers are shared by the printers and by EncodeData: UTF-16 units from bytes,
 * little-endian numbers, hex digits and trailing-NUL removal. Strings are kept as UTF-16LE; DWORD
 * and QWORD data are exactly 4 or 8 little-endian bytes.
 */
#include "tools/registry/reg_value_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/text/text_unicode.h"
#include "tools/common/json_text.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {

// A linear search: when two names differ only in letter case, the first in the vector's order is
// returned.
const StoredValue* FindValue(const std::vector<StoredValue>& values, std::u16string_view name) {
  for (const StoredValue& value : values)
    if (SameKeyName(value.name, name)) return &value;
  return nullptr;
}

namespace {

using host::text::Utf16ToUtf8Lossy;

// The types a command can write, in the order messages list them.
const struct {
  const char* name;
  DWORD type;
} kWritableTypes[] = {
    {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_DWORD", REG_DWORD}, {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
    {"REG_NONE", REG_NONE},
};

// Every type Windows names, for showing what a hive holds.
const char* const kTypeNames[] = {
    "REG_NONE",
    "REG_SZ",
    "REG_EXPAND_SZ",
    "REG_BINARY",
    "REG_DWORD",
    "REG_DWORD_BIG_ENDIAN",
    "REG_LINK",
    "REG_MULTI_SZ",
    "REG_RESOURCE_LIST",
    "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
};

// Only `a` is folded to upper case, so "reg_sz" matches "REG_SZ". Both must end together, so a
// prefix such as "REG_S" fails.
bool SameLetters(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return i == a.size() && b[i] == 0;
}

// The data's UTF-16 units, an odd last byte left out.
std::u16string Units(const std::vector<BYTE>& data) {
  // Clearing the low bit drops an odd last byte: 5 bytes become 4, giving 2 units.
  return host::text::Utf16FromBytes(data.data(), data.size() & ~size_t{1});
}

uint64_t LittleEndian(const std::vector<BYTE>& data) {
  uint64_t number = 0;
  // Reads from the last byte down, so byte 0 ends least significant: {0x0a,0,0,0} gives 10.
  for (size_t i = data.size(); i-- > 0;) number = number << 8 | data[i];
  return number;
}

std::string HexDigits(const std::vector<BYTE>& data, bool upper) {
  static const char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string hex;
  hex.reserve(data.size() * 2);
  for (BYTE b : data) {
    // High nibble first: 0xAB becomes "AB" or "ab".
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

// The data's text with its trailing NULs taken off.
std::u16string TextOf(const std::vector<BYTE>& data) {
  std::u16string text = Units(data);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

void AppendUtf16(const std::string& utf8, std::vector<BYTE>& data) {
  std::u16string text;
  host::text::Utf8ToUtf16(utf8, text);
  for (char16_t c : text) {
    // Low byte first, as UTF-16LE; the two zero bytes pushed after the loop end the string with
    // its NUL.
    data.push_back(static_cast<BYTE>(c));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
}

}  // namespace

std::string TypeName(DWORD type) {
  // Named types index the table by their number, 0 through REG_QWORD at 11; a higher type gets
  // "REG_TYPE_<number>".
  if (type < std::size(kTypeNames)) return kTypeNames[type];
  return "REG_TYPE_" + std::to_string(type);
}

bool LookupTypeName(const std::string& name, DWORD& type) {
  for (const auto& entry : kWritableTypes)
    if (SameLetters(name, entry.name)) {
      type = entry.type;
      return true;
    }
  return false;
}

std::string KnownTypeNames() {
  std::string names;
  for (const auto& entry : kWritableTypes) names += std::string(names.empty() ? "" : ", ") + entry.name;
  return names;
}

std::string DataText(const StoredValue& value, const std::string& separator) {
  const std::vector<BYTE>& data = value.data;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
      // A zero inside a string (a hive can hold one) is shown, not written out raw; in a
      // multi-string it separates the parts.
      const std::string text = Utf16ToUtf8Lossy(TextOf(data));
      // The loop below replaces each zero byte of the UTF-8 text with this.
      const std::string zero = value.type == REG_MULTI_SZ ? separator : std::string("\\0");
      std::string shown;
      for (char c : text) shown += c == '\0' ? zero : std::string(1, c);
      return shown;
    }
    case REG_DWORD:
    case REG_QWORD:
      // A number of the wrong size falls through to hex digits; {0x0a,0,0,0} as REG_DWORD prints
      // "0xa".
      if (data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
        char text[24];
        // 24 characters hold "0x", 16 hex digits and the NUL.
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(LittleEndian(data)));
        return text;
      }
      break;
  }
  return HexDigits(data, true);
}

bool EncodeData(DWORD type, const std::string& text, const std::string& separator, std::vector<BYTE>& data,
                std::string& error) {
  data.clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: AppendUtf16(text, data); return true;
    case REG_MULTI_SZ: {
      // Each part gets its own NUL and the list one more: with separator ",", "a,b" becomes a NUL
      // b NUL NUL. Empty text yields only the final NUL.
      for (size_t start = 0; !text.empty();) {
        const size_t end = text.find(separator, start);
        AppendUtf16(text.substr(start, end == std::string::npos ? std::string::npos : end - start), data);
        if (end == std::string::npos) break;
        start = end + separator.size();
      }
      data.push_back(0);
      data.push_back(0);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      char* end = nullptr;
      errno = 0;
      // Base 0 takes decimal, "0x" hex, and a leading 0 as octal, so "010" is 8.
      const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
      const unsigned long long limit = type == REG_DWORD ? 0xFFFFFFFFull : ~0ull;
      // strtoull accepts leading spaces and a minus sign, wrapping "-1" to the maximum, so both
      // are refused here; "4294967296" exceeds the REG_DWORD limit.
      if (text.empty() || *end != 0 || errno == ERANGE || number > limit || text[0] == '-' ||
          std::isspace(static_cast<unsigned char>(text[0]))) {
        error = "'" + text + "' is not a " + TypeName(type) + " number (decimal, or hex with 0x)";
        return false;
      }
      // Little-endian: 10 becomes 0a 00 00 00 for a REG_DWORD.
      for (int i = 0; i < (type == REG_DWORD ? 4 : 8); ++i) data.push_back(static_cast<BYTE>(number >> (8 * i)));
      return true;
    }
    case REG_BINARY:
    case REG_NONE:
      // An odd length is refused first, so text[i + 1] always exists in the loop; empty text gives
      // empty data.
      if (text.size() % 2 != 0) {
        error = "binary data needs two hex digits per byte, got '" + text + "'";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          error = "'" + text + "' is not hex digits";
          return false;
        }
        data.push_back(static_cast<BYTE>(std::strtol(text.substr(i, 2).c_str(), nullptr, 16)));
      }
      return true;
  }
  error = "cannot write data of type " + TypeName(type);
  return false;
}

std::string DataJson(const StoredValue& value) {
  const std::vector<BYTE>& data = value.data;
  // Odd-sized string data is shown as hex digits rather than cut.
  const bool whole = data.size() % 2 == 0;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      if (whole) return JsonString(Utf16ToUtf8Lossy(TextOf(data)));
      break;
    case REG_MULTI_SZ:
      if (whole) {
        const std::u16string text = TextOf(data);
        std::string list = "[";
        // Splits at NUL: data "a", NUL, "b" gives ["a", "b"]; empty or all-NUL data gives []. At
        // the last part, end is npos and substr takes the rest.
        for (size_t start = 0; !text.empty();) {
          const size_t end = text.find(u'\0', start);
          list += (start ? ", " : "") +
                  JsonString(Utf16ToUtf8Lossy(std::u16string_view(text).substr(start, end - start)));
          if (end == std::u16string::npos) break;
          start = end + 1;
        }
        return list + "]";
      }
      break;
    case REG_DWORD:
    case REG_QWORD:
      // Decimal here, where DataText shows hexadecimal.
      if (data.size() == (value.type == REG_DWORD ? 4u : 8u)) return std::to_string(LittleEndian(data));
      break;
  }
  return JsonString(HexDigits(data, false));
}

std::string ValueJson(const StoredValue& value) {
  return "{\"name\": " + JsonString(ShownName(value.name)) + ", \"type\": " + JsonString(TypeName(value.type)) +
         ", \"data\": " + DataJson(value) + "}";
}

}  // namespace velmor::tools
