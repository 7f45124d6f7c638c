/*
 * Converts between regedit's .reg text and velmor's registry data in both directions. On the
 * printing side, PrintRegKey walks a StoredKey tree depth first and writes each value as a quoted
 * string, a dword or wrapped hex. On the reading side, ParseRegText first settles the encoding (a
 * UTF-16LE mark, a UTF-8 mark, or REGEDIT4 text in the ANSI code page) and turns the text into
 * UTF-8 lines. A Reader then checks the header and fills a list of RegKeyChange, one for each
 * [key] line, each holding its values. ParseKeyPath and LookupRootName serve both sides, and on
 * any failure the list is emptied and the error carries the line number.
 */
#include "tools/reg_text.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/text_codepage.h"
#include "platform/host/text_unicode.h"
#include "tools/name_text.h"

namespace velmor::tools {

namespace {

namespace text = host::text;

// One predefined root. A lookup matches either of its names and always reports the long one.
struct RootRow {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const RootRow kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// Root names are ASCII.
bool SameAsciiName(std::string_view a, std::string_view b) {
  // Only a to z are upper-cased, so "hkcu" matches "HKCU"; any other byte must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char l = a[i] >= 'a' && a[i] <= 'z' ? a[i] - 0x20 : a[i];
    char r = b[i] >= 'a' && b[i] <= 'z' ? b[i] - 0x20 : b[i];
    if (l != r) return false;
  }
  return true;
}

// Compared with the UTF-16 length of a key name, not its UTF-8 bytes. kMaxValueName is measured
// the same way.
constexpr size_t kMaxKeyName = 255;
// The registry keeps keys no deeper than this below a root.
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxValueName = 16383;

// --- printing helpers -----------------------------------------------------------------

std::string QuoteUtf8(const std::string& utf8) {
  // Only a backslash and a quote are escaped, the two escapes TakeQuoted undoes: a"b prints as
  // "a\"b".
  std::string out = "\"";
  for (char c : utf8) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string QuoteText(std::u16string_view utf16) { return QuoteUtf8(text::Utf16ToUtf8Lossy(utf16)); }

// A REG_SZ prints as a quoted string when that gives back exactly its bytes: whole UTF-16
// units, one NUL at the end and none before, no line break (which would end the line) and no
// unpaired surrogate (which UTF-8 cannot carry).
bool PrintsAsString(const std::vector<BYTE>& data, std::u16string& utf16) {
  // For example, "A" is stored as 41 00 00 00: the final NUL is dropped and "A" is left. Data
  // without that NUL, or with another NUL before it, prints as hex. The UTF-8 conversion here only
  // checks that one is possible; QuoteText converts again for output.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  utf16 = text::Utf16FromBytes(data.data(), data.size());
  if (utf16.back() != 0) return false;
  utf16.pop_back();
  std::string utf8;
  return utf16.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos &&
         text::Utf16ToUtf8(utf16, utf8);
}

// Characters, not bytes, decide where regedit wraps: a name with accented letters takes
// more UTF-8 bytes than columns.
size_t Column(const std::string& out, size_t lineStart) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", written C3 A9,
  // takes one column.
  size_t column = 0;
  for (size_t i = lineStart; i < out.size(); ++i)
    column += (static_cast<unsigned char>(out[i]) & 0xC0) != 0x80;
  return column;
}

// "hex:" or "hex(t):" and the bytes, wrapped as regedit wraps them: a line is broken after
// the comma that takes it past 75 columns, and goes on indented by two spaces.
void AppendHex(std::string& out, size_t lineStart, DWORD type, const std::vector<BYTE>& data) {
  // 24 bytes hold the longest prefix, "hex(ffffffff):".
  char buffer[24];
  if (type == REG_BINARY)
    out += "hex:";
  else {
    std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(type));
    out += buffer;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    out += buffer;
    if (i + 1 < data.size()) {
      out += ',';
      // The check comes after each comma, so a line ends with its comma and a backslash, never
      // inside a byte.
      if (Column(out, lineStart) > 75) {
        out += "\\\n  ";
        // The new line starts at the two-space indent, so those two columns count toward the next
        // wrap.
        lineStart = out.size() - 2;
      }
    }
  }
}

void AppendValue(std::string& out, const host::registry::StoredValue& value) {
  size_t lineStart = out.size();
  // The default value, whose name is empty, prints as @.
  out += value.name.empty() ? std::string("@") : QuoteUtf8(ShownName(value.name));
  out += '=';
  std::u16string string;
  if (value.type == REG_SZ && PrintsAsString(value.data, string)) {
    out += QuoteText(string);
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    char buffer[24];
    // Little-endian: the bytes 78 56 34 12 give 0x12345678, printed "dword:12345678". The top byte
    // is widened first so the shift by 24 is done unsigned. A REG_DWORD of any size other than 4
    // falls through to hex(4).
    uint32_t number = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                      static_cast<uint32_t>(value.data[3]) << 24;
    std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
    out += buffer;
  } else {
    // The hex form shows the bytes the registry keeps, which for string types are wide.
    AppendHex(out, lineStart, value.type, value.data);
  }
  out += '\n';
}

// Prints the key line, its values and a blank line, then every subkey in the same form, with the
// path extended by a backslash and the subkey's name.
void AppendKey(std::string& out, const StoredKey& key, const std::string& path) {
  out += "[" + path + "]\n";
  for (const auto& value : key.values) AppendValue(out, value);
  out += '\n';
  for (const StoredKey& child : key.subkeys)
    AppendKey(out, child, path + "\\" + ShownName(child.name));
}

// --- reading helpers ------------------------------------------------------------------

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
// Also strips a carriage return, so a CR LF line end left on a line does no harm.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits, the whole of `text`.
bool ParseHexNumber(std::string_view text, uint32_t& number) {
  // At most 8 digits, so the shifted result always fits in 32 bits. An empty text, such as a bare
  // "dword:", fails.
  if (text.empty() || text.size() > 8) return false;
  number = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    number = number << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

// A quoted string at the start of `s`, with \\ and \" unescaped. On success `s` is past the
// closing quote.
bool TakeQuoted(std::string_view& s, std::string& utf8, std::string& error) {
  // Expects s[0] to be the opening quote. From `"a\"b" x` it takes a"b and leaves ` x` in `s`.
  utf8.clear();
  size_t i = 1;  // past the opening quote
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') {
      if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
        utf8 += s[++i];
        continue;
      }
      error = "unknown escape in quoted text (only \\\\ and \\\" are known)";
      return false;
    }
    utf8 += s[i];
  }
  if (i >= s.size()) {
    error = "quoted text without its closing quote";
    return false;
  }
  s.remove_prefix(i + 1);
  return true;
}

// The lines of the text with their numbers; line ends may be LF or CR LF.
struct Line {
  int number;
  std::string_view text;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  int number = 1;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({number++, line});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    if (!text::NextUtf8(text, i, c)) return false;
  }
  return true;
}

// The first line that is not blank: the header, which says how the rest is encoded.
std::string_view HeaderLine(std::string_view text) {
  // Looks only at the first 4096 bytes, so a header after a longer run of blank lines is not
  // recognized here.
  for (const Line& line : SplitLines(text.substr(0, std::min<size_t>(text.size(), 4096)))) {
    std::string_view trimmed = TrimRight(TrimLeft(line.text));
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// Turns the lines after the header into changes. It writes through references to the caller's
// `changes` and `error`, and on failure it may leave a partial list, which ParseRegText clears.
class Reader {
 public:
  // `ansiHex`: string data in hex is 8-bit text in the active code page, as REGEDIT4 files
  // write it, rather than the registry's UTF-16.
  Reader(std::vector<Line> lines, bool ansiHex, std::vector<RegKeyChange>& changes, RegTextError& error)
      : lines(std::move(lines)), ansiHex(ansiHex), changes(changes), error(error) {}

  bool Read() {
    size_t i = 0;
    while (i < lines.size() && TrimRight(TrimLeft(lines[i].text)).empty()) ++i;
    if (i == lines.size()) return Fail(0, "empty file, not registry text");
    std::string_view header = TrimRight(TrimLeft(lines[i].text));
    if (header != kRegTextHeader && header != "REGEDIT4")
      return Fail(lines[i].number, "not registry text (the first line must be \"" +
                                       std::string(kRegTextHeader) + "\" or \"REGEDIT4\")");
    // The whole body is checked as UTF-8 before any line is parsed, so bad bytes are reported
    // ahead of a syntax error on an earlier line.
    for (size_t k = i + 1; k < lines.size(); ++k)
      if (!ValidUtf8(lines[k].text))
        return Fail(lines[k].number, "invalid UTF-8 (version 5.00 files are UTF-8 or UTF-16 text; "
                                     "REGEDIT4 files are read in the ANSI code page)");
    for (++i; i < lines.size(); ++i) {
      std::string_view text = TrimLeft(lines[i].text);
      int number = lines[i].number;
      // A ';' counts as a comment only at the start of a line, after leading blanks.
      if (TrimRight(text).empty() || text.front() == ';') continue;
      if (text.front() == '[') {
        if (!ReadKeyLine(number, TrimRight(text))) return false;
      } else if (text.front() == '@' || text.front() == '"') {
        // Takes `i` by reference: the hex continuation lines it consumes are skipped by this loop.
        if (!ReadValueLine(i, text)) return false;
      } else {
        return Fail(number, "expected a [key] line, a value line or a ; comment");
      }
    }
    return true;
  }

 private:
  bool Fail(int line, const std::string& message) {
    error.line = line;
    error.message = message;
    return false;
  }

  bool ReadKeyLine(int number, std::string_view text) {
    // The text starts with '[', so it is not empty. "[" alone fails here, and "[]" fails in
    // ParseKeyPath as an unknown root.
    if (text.back() != ']') return Fail(number, "a key line must end with ']'");
    std::string_view path = text.substr(1, text.size() - 2);
    RegKeyChange change;
    change.line = number;
    // "[-HKCU\Foo]" deletes Foo and everything below it.
    if (!path.empty() && path.front() == '-') {
      change.remove = true;
      path.remove_prefix(1);
    }
    std::string message;
    if (!ParseKeyPath(path, change.root, change.names, message)) return Fail(number, message);
    if (change.remove && change.names.empty())
      return Fail(number, "a root key cannot be deleted");
    changes.push_back(std::move(change));
    return true;
  }

  // A value line, with the continuation lines of its hex data; `i` ends on its last line.
  bool ReadValueLine(size_t& i, std::string_view text) {
    int number = lines[i].number;
    // Values belong to the last [key] line read, so one must come first.
    if (changes.empty()) return Fail(number, "a value before any [key] line");
    RegKeyChange& key = changes.back();
    if (key.remove) return Fail(number, "a value under a key that is being deleted");

    RegValueChange value;
    value.line = number;
    std::string message;
    if (text.front() == '@') {
      text.remove_prefix(1);
    } else {
      std::string utf8;
      if (!TakeQuoted(text, utf8, message)) return Fail(number, message);
      if (!text::Utf8ToUtf16(utf8, value.name))
        return Fail(number, "value name is not valid UTF-8");
      // "" is refused as a name: the default value must be written @.
      if (value.name.empty()) return Fail(number, "an empty value name is written @");
      if (value.name.find(u'\0') != std::u16string::npos) return Fail(number, "NUL in a value name");
      if (value.name.size() > kMaxValueName) return Fail(number, "value name too long");
    }
    text = TrimLeft(text);
    if (text.empty() || text.front() != '=') return Fail(number, "expected '=' after the value name");
    text = TrimRight(TrimLeft(text.substr(1)));

    // "name"=- deletes the value.
    if (text == "-") {
      value.remove = true;
    } else if (!text.empty() && text.front() == '"') {
      std::string utf8;
      std::u16string utf16;
      if (!TakeQuoted(text, utf8, message)) return Fail(number, message);
      if (!TrimRight(text).empty()) return Fail(number, "unexpected text after the quoted string");
      if (!text::Utf8ToUtf16(utf8, utf16)) return Fail(number, "string is not valid UTF-8");
      value.type = REG_SZ;
      // Stored as UTF-16LE with its terminating NUL, the form PrintsAsString expects: "A" becomes
      // 41 00 00 00.
      utf16.push_back(u'\0');
      std::basic_string<unsigned char> bytes;
      text::AppendUtf16Bytes(utf16, bytes);
      value.data.assign(bytes.begin(), bytes.end());
    } else if (text.substr(0, 6) == "dword:") {
      uint32_t number32;
      if (!ParseHexNumber(text.substr(6), number32))
        return Fail(number, "dword: needs 1 to 8 hexadecimal digits");
      value.type = REG_DWORD;
      // Little-endian: "dword:1" becomes 01 00 00 00.
      for (int k = 0; k < 4; ++k) value.data.push_back((number32 >> (8 * k)) & 0xFF);
    } else if (text.substr(0, 3) == "hex") {
      // String types in hex are the registry's wide form, kept byte for byte; in REGEDIT4
      // text they are 8-bit text in the code page.
      if (!ReadHex(i, text.substr(3), value)) return false;
      // REGEDIT4 hex strings hold code-page bytes; they are widened to the registry's UTF-16 so
      // both headers yield the same data.
      if (ansiHex && (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
        std::u16string wide = text::AnsiToUtf16(
            std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
        std::basic_string<unsigned char> bytes;
        text::AppendUtf16Bytes(wide, bytes);
        value.data.assign(bytes.begin(), bytes.end());
      }
    } else {
      return Fail(number, "unknown value data (expected \"text\", dword:, hex: or hex(t):)");
    }
    key.values.push_back(std::move(value));
    return true;
  }

  // After "hex": "(t)" or nothing, ':', then bytes "xx,xx,..." where a line that ends in
  // '\' goes on on the next line.
  bool ReadHex(size_t& i, std::string_view text, RegValueChange& value) {
    int number = lines[i].number;
    // A plain "hex:" is REG_BINARY; "hex(2):" gives type 2.
    value.type = REG_BINARY;
    if (!text.empty() && text.front() == '(') {
      size_t close = text.find(')');
      uint32_t type;
      // "hex():" and a missing ')' fail the same way, because ParseHexNumber refuses empty text.
      if (close == std::string_view::npos || !ParseHexNumber(text.substr(1, close - 1), type))
        return Fail(number, "hex(t): needs a type of 1 to 8 hexadecimal digits");
      value.type = type;
      text.remove_prefix(close + 1);
    }
    if (text.empty() || text.front() != ':') return Fail(number, "expected ':' after hex");
    text.remove_prefix(1);
    for (;;) {
      text = TrimRight(TrimLeft(text));
      // A trailing backslash continues the data on the next line; it is removed before the bytes
      // are split.
      bool continues = !text.empty() && text.back() == '\\';
      if (continues) text = TrimRight(text.substr(0, text.size() - 1));
      // Bytes separated by commas; a comma may end the line before a continuation.
      while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view byteText = TrimRight(TrimLeft(text.substr(0, comma)));
        uint32_t byte;
        // One or two hex digits per byte: "0a, f" gives 0a and 0f, while "100" fails.
        if (byteText.size() > 2 || !ParseHexNumber(byteText, byte))
          return Fail(lines[i].number, "hex data must be bytes of two hexadecimal digits, "
                                       "separated by commas");
        value.data.push_back(static_cast<BYTE>(byte));
        if (comma == std::string_view::npos) {
          text = {};
        } else {
          text.remove_prefix(comma + 1);
          // A trailing comma is allowed only before a continuation, as in "01,02,\" followed by
          // "03".
          if (TrimLeft(text).empty() && !continues)
            return Fail(lines[i].number, "hex data ends with a comma");
        }
      }
      if (!continues) return true;
      // The error names the last line read, since no further line exists.
      if (++i >= lines.size()) return Fail(lines[i - 1].number, "hex data continues past the end");
      // The raw next line; the trimming at the top of the loop drops its indent.
      text = lines[i].text;
    }
  }

  std::vector<Line> lines;
  bool ansiHex;
  std::vector<RegKeyChange>& changes;
  RegTextError& error;
};

}  // namespace

// Case-insensitive over both names. `root` gets the long name, so "hkcu" comes back as
// HKEY_CURRENT_USER.
bool LookupRootName(std::string_view name, RootName& root) {
  for (const RootRow& row : kRoots) {
    if (SameAsciiName(name, row.shortName) || SameAsciiName(name, row.longName)) {
      root = RootName{row.longName, row.key};
      return true;
    }
  }
  return false;
}

bool SameKeyName(std::u16string_view a, std::u16string_view b) { return text::SameName(a, b); }

// Splits on backslashes; the first part is the root. "HKCU" alone gives no names, while "HKCU\"
// fails on its empty trailing name.
bool ParseKeyPath(std::string_view utf8Path, RootName& root, std::vector<std::u16string>& names,
                  std::string& error) {
  names.clear();
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = utf8Path.find('\\');
    parts.push_back(utf8Path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    utf8Path.remove_prefix(slash + 1);
  }
  if (!LookupRootName(parts[0], root)) {
    error = "unknown root key '" + std::string(parts[0]) +
            "' (known: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, "
            "HKEY_CURRENT_CONFIG and their short names)";
    return false;
  }
  // Counts only the names below the root, so 512 names pass and 513 fail.
  if (parts.size() - 1 > kMaxKeyDepth) {
    error = "key path deeper than the registry's 512 levels";
    return false;
  }
  for (size_t k = 1; k < parts.size(); ++k) {
    std::u16string name;
    if (parts[k].empty()) {
      error = "empty key name in the path";
      return false;
    }
    // Checked on the UTF-8 bytes, since a NUL is valid UTF-8 and would survive the conversion.
    if (parts[k].find('\0') != std::string_view::npos) {
      error = "NUL in a key name";
      return false;
    }
    if (!text::Utf8ToUtf16(parts[k], name)) {
      error = "key name is not valid UTF-8";
      return false;
    }
    if (name.size() > kMaxKeyName) {
      error = "key name longer than 255 characters";
      return false;
    }
    names.push_back(std::move(name));
  }
  return true;
}

// The header followed by a blank line, as regedit writes it.
std::string RegTextHeader() { return std::string(kRegTextHeader) + "\n\n"; }

std::string PrintRegKey(const StoredKey& key, const std::string& path) {
  std::string out;
  AppendKey(out, key, path);
  return out;
}

std::string RegeditUtf16(std::string_view utf8) {
  std::u16string wide;
  text::Utf8ToUtf16(utf8, wide);
  // UTF-16LE with the FF FE mark. Each LF gets a CR before it, so the reserve is 2 bytes per unit,
  // 2 more per LF, and 2 for the mark.
  std::basic_string<unsigned char> bytes = {0xFF, 0xFE};
  bytes.reserve(2 * wide.size() + 2 * std::count(wide.begin(), wide.end(), u'\n') + 2);
  for (char16_t unit : wide) {
    if (unit == u'\n') bytes.append({'\r', 0});
    bytes.append({static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)});
  }
  return std::string(bytes.begin(), bytes.end());
}

// `changes` and `error` are reset first, so a reused pair holds nothing from an earlier call.
bool ParseRegText(std::string_view text, std::vector<RegKeyChange>& changes, RegTextError& error) {
  changes.clear();
  error = RegTextError{};
  std::string converted;
  bool ansi = false;
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE) {
    // A UTF-16 file is turned into UTF-8 before lines are split; `converted` keeps the bytes that
    // `text` then views.
    if (!text::Utf16LeToUtf8(text.substr(2), converted)) {
      error.message = "malformed UTF-16 text";
      return false;
    }
    text = converted;
  } else if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    // The UTF-8 mark is dropped so that the header compares equal.
    text.remove_prefix(3);
  } else if (HeaderLine(text) == "REGEDIT4") {
    // regedit's older form is 8-bit text in the ANSI code page, with no byte-order mark.
    // Under UTF-8 it is read as it stands, so that invalid bytes are reported.
    ansi = true;
    // `ansi` is set only for a REGEDIT4 file without a byte-order mark. Its text is widened from
    // the code page and back to UTF-8 unless the code page is already UTF-8.
    if (host::text::ActiveAnsiCodePage() != CP_UTF8) {
      converted = text::Utf16ToUtf8Lossy(text::AnsiToUtf16(text));
      text = converted;
    }
  }
  Reader reader(SplitLines(text), ansi, changes, error);
  if (!reader.Read()) {
    // On failure the caller never sees the changes read before the error.
    changes.clear();
    return false;
  }
  return true;
}

}  // namespace velmor::tools
