/*
 * Escapes control characters in two ways. OneLine is for display and keeps backslashes as they
 * are. EscapeField and UnescapeField are a reversible pair for table rows: EscapeField also
 * escapes the backslash, so any bytes survive a round trip.
 */
#include "platform/host/text/one_line.h"

namespace velmor::host::text {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string OneLine(std::string_view text) {
  // Text without a control character comes back as an unchanged copy.
  if (!HasControlCharacter(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControl(byte))
      out += c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      AppendHex(out, byte);
  }
  return out;
}

std::string EscapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so input "\x41" is written as "\x5Cx41" and unescapes back to
    // "\x41" rather than to "A".
    if (IsControl(byte) || c == '\\')
      AppendHex(out, byte);
    else
      out += c;
  }
  return out;
}

std::string UnescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The test needs four bytes from i: for "\x4" at the end of a field, i + 3 equals the size, so
    // the backslash is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' && HexDigit(field[i + 2]) >= 0 &&
        HexDigit(field[i + 3]) >= 0) {
      // Either case of hex digit decodes: "\x0a" and "\x0A" both give byte 0x0A.
      out += static_cast<char>(HexDigit(field[i + 2]) << 4 | HexDigit(field[i + 3]));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text)
    if (IsControl(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace velmor::host::text
