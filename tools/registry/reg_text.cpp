#include "tools/registry/reg_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/text/text_codepage.h"
#include "platform/host/text/text_unicode.h"
#include "tools/registry/name_text.h"

namespace velmor::tools {

namespace {

namespace text = host::text;

struct RootRow {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const RootRow kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// Root names are ASCII.
bool SameAsciiName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char l = a[i] >= 'a' && a[i] <= 'z' ? a[i] - 0x20 : a[i];
    char r = b[i] >= 'a' && b[i] <= 'z' ? b[i] - 0x20 : b[i];
    if (l != r) return false;
  }
  return true;
}

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// --- printing helpers -----------------------------------------------------------------
//
// Exports run to millions of lines: everything is appended to one buffer, a character at a
// time, with no text made and dropped along the way.

// UTF-16 appended as UTF-8, with '\\' and '"' escaped when `escape`. An unpaired surrogate
// is written as U+FFFD.
void AppendUtf8(std::string& out, std::u16string_view utf16, bool escape) {
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c < 0x80) {
      if (escape && (c == '\\' || c == '"')) out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::AppendUtf8(out, c);
  }
}

void AppendQuoted(std::string& out, std::u16string_view utf16) {
  out += '"';
  AppendUtf8(out, utf16, true);
  out += '"';
}

// A key or value name as the commands show it (see ShownName), '\\' and '"' escaped when
// `escape`. Plain ASCII, by far the most common, is appended as it stands.
void AppendName(std::string& out, std::u16string_view name, bool escape) {
  bool ascii = true;
  for (char16_t unit : name) ascii = ascii && unit != 0 && unit < 0x80;
  if (ascii) {
    AppendUtf8(out, name, escape);
    return;
  }
  for (char c : ShownName(name)) {
    if (escape && (c == '\\' || c == '"')) out += '\\';
    out += c;
  }
}

// A REG_SZ prints as a quoted string when that gives back exactly its bytes: whole UTF-16
// units, one NUL at the end and none before, no line break (which would end the line) and no
// unpaired surrogate (which UTF-8 cannot carry). `utf16` is then the text without its NUL.
bool PrintsAsString(const std::vector<BYTE>& data, std::u16string& utf16) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const size_t units = data.size() / 2;
  utf16.resize(units - 1);
  for (size_t i = 0; i < units; ++i) {
    char16_t unit = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    if (i + 1 == units) return unit == 0;
    if (unit == 0 || unit == u'\r' || unit == u'\n') return false;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A high surrogate must be followed by a low one, which is taken with it.
      if (unit >= 0xDC00 || i + 2 >= units) return false;
      char16_t next = static_cast<char16_t>(data[2 * i + 2] | data[2 * i + 3] << 8);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      utf16[i++] = unit;
      unit = next;
    }
    utf16[i] = unit;
  }
  return false;
}

// Characters, not bytes, decide where regedit wraps: a name with accented letters takes
// more UTF-8 bytes than columns.
size_t Column(const std::string& out, size_t lineStart) {
  size_t column = 0;
  for (size_t i = lineStart; i < out.size(); ++i) column += (static_cast<unsigned char>(out[i]) & 0xC0) != 0x80;
  return column;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// "hex:" or "hex(t):" and the bytes, wrapped as regedit wraps them: a line is broken after
// the comma that takes it past 75 columns, and goes on indented by two spaces.
// `lineStart` is npos for data shown on one line, unwrapped.
void AppendHex(std::string& out, size_t lineStart, DWORD type, const std::vector<BYTE>& data) {
  if (type == REG_BINARY) {
    out += "hex:";
  } else {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(type));
    out += buffer;
  }
  const bool wrap = lineStart != std::string::npos;
  size_t column = wrap ? Column(out, lineStart) : 0;
  // Each byte takes three columns at most ("xx,"), plus a break now and then.
  out.reserve(out.size() + data.size() * 3 + data.size() / 20 * 4 + 8);
  for (size_t i = 0; i < data.size(); ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xF];
    column += 2;
    if (i + 1 < data.size()) {
      out += ',';
      if (++column > 75 && wrap) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
}

// The data of a value line, after its '='; hex data wraps relative to `lineStart` (npos: one
// line).
void AppendData(std::string& out, size_t lineStart, const host::registry::StoredValue& value,
                std::u16string& scratch) {
  if (value.type == REG_SZ && PrintsAsString(value.data, scratch)) {
    AppendQuoted(out, scratch);
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t number =
        value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    out += "dword:";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(number >> shift) & 0xF];
  } else {
    // The hex form shows the bytes the registry keeps, which for string types are wide.
    AppendHex(out, lineStart, value.type, value.data);
  }
}

void AppendValue(std::string& out, const host::registry::StoredValue& value, std::u16string& scratch) {
  size_t lineStart = out.size();
  if (value.name.empty()) {
    out += '@';
  } else {
    out += '"';
    AppendName(out, value.name, true);
    out += '"';
  }
  out += '=';
  AppendData(out, lineStart, value, scratch);
  out += '\n';
}

// One key's block: "[PATH]", its values and a blank line.
void AppendKeyAlone(std::string& out, const std::string& path,
                    const std::vector<host::registry::StoredValue>& values, std::u16string& scratch) {
  out += '[';
  out += path;
  out += "]\n";
  // The default value first, as regedit writes it, then the others in the key's order.
  for (const auto& value : values)
    if (value.name.empty()) AppendValue(out, value, scratch);
  for (const auto& value : values)
    if (!value.name.empty()) AppendValue(out, value, scratch);
  out += '\n';
}

// Prints `key` at `path` and its subtree, handing `out` to `emit` whenever it has grown past
// a piece's size (always after a whole key, so at a line end). `path` is extended for each
// subkey and put back.
void AppendKey(std::string& out, const StoredKey& key, std::string& path, std::u16string& scratch,
               const std::function<void(std::string&)>* emit) {
  AppendKeyAlone(out, path, key.values, scratch);
  if (emit != nullptr && out.size() >= (1u << 20)) (*emit)(out);
  for (const StoredKey& child : key.subkeys) {
    const size_t length = path.size();
    AppendRegKeyName(path, child.name);
    AppendKey(out, child, path, scratch, emit);
    path.resize(length);
  }
}

// --- reading helpers ------------------------------------------------------------------

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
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

// One line of the text, with its number; valid until the next one is taken.
struct Line {
  int number;
  std::string_view text;
};

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    if (!text::NextUtf8(text, i, c)) return false;
  }
  return true;
}

// The first line that is not blank: the header, which says how the rest is encoded.
std::string_view HeaderLine(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view trimmed = TrimRight(TrimLeft(text.substr(0, end)));
    if (!trimmed.empty()) return trimmed;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// The text's lines, taken one at a time from bytes read in pieces, so that neither the
// bytes nor the lines of a large file are ever held whole. The first bytes decide the
// encoding: UTF-16LE after its byte-order mark, UTF-8 with or without one, and REGEDIT4
// text in the active code page, each line made UTF-8 as it is taken.
// `bytes` in code page `codePage` as UTF-16; false when a byte or pair of bytes names no
// character of the page.
bool DecodeCodePage(UINT codePage, std::string_view bytes, std::u16string& wide) {
  wide.clear();
  if (bytes.empty()) return true;
  const int length = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  wide.resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(), needed) == needed;
}

class LineSource {
 public:
  LineSource(const RegTextInput& read, UINT codePage)
      : read(read), codePage(host::text::ResolveCodePage(codePage)) {}

  // Reads the start and settles the encoding; false with `error` when the text cannot be.
  bool Start(RegTextError& error) {
    while (!atEnd && buffer.size() < 4096) Fill();
    std::string_view start = buffer;
    if (start.size() >= 2 && static_cast<unsigned char>(start[0]) == 0xFF &&
        static_cast<unsigned char>(start[1]) == 0xFE) {
      encoding = Encoding::kUtf16;
      position = 2;
    } else if (start.substr(0, 3) == "\xEF\xBB\xBF") {
      position = 3;
    } else if (HeaderLine(start) == "REGEDIT4") {
      // regedit's older form is 8-bit text in the ANSI code page, with no byte-order mark.
      // Under UTF-8 it is read as it stands, so that invalid bytes are reported.
      ansi = true;
      if (codePage != CP_UTF8) encoding = Encoding::kAnsi;
    }
    return !readFailed || Failed(error);
  }

  // True when the text is REGEDIT4's.
  bool Ansi() const { return ansi; }
  // The code page REGEDIT4 text is read in.
  UINT CodePage() const { return codePage; }

  // The next line without its line end (LF or CR LF); false at the end of the text, or with
  // `error` set when it cannot be read or decoded.
  bool Next(Line& line, RegTextError& error) {
    const size_t unit = encoding == Encoding::kUtf16 ? 2 : 1;
    size_t end;
    // How far past `position` has been searched, so that a long line is searched once.
    size_t searched = 0;
    for (;;) {
      end = FindLineEnd(unit, position + searched);
      if (end != std::string::npos || atEnd) break;
      searched = (buffer.size() - position) / unit * unit;
      Fill();
    }
    if (readFailed) return Failed(error);
    if (position >= buffer.size() && end == std::string::npos) return false;
    const size_t stop = end == std::string::npos ? buffer.size() : end;
    std::string_view raw(buffer.data() + position, stop - position);
    position = end == std::string::npos ? buffer.size() : end + unit;
    line.number = ++number;
    if (encoding == Encoding::kUtf16) {
      if (!text::Utf16LeToUtf8(raw, decoded)) {
        error = {number, "malformed UTF-16 text"};
        return false;
      }
      raw = decoded;
    } else if (encoding == Encoding::kAnsi) {
      if (!DecodeCodePage(codePage, raw, wide)) {
        error = {number, "a byte that code page " + std::to_string(codePage) + " does not define"};
        return false;
      }
      decoded = text::Utf16ToUtf8Lossy(wide);
      raw = decoded;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line.text = raw;
    return true;
  }

 private:
  enum class Encoding { kUtf8, kUtf16, kAnsi };

  // The offset of the next line end at or after `from`, npos when none is buffered.
  size_t FindLineEnd(size_t unit, size_t from) const {
    if (unit == 1) return buffer.find('\n', from);
    for (size_t at = from; at + 1 < buffer.size(); at += 2)
      if (buffer[at] == '\n' && buffer[at + 1] == 0) return at;
    return std::string::npos;
  }

  void Fill() {
    // What was taken already goes, so the buffer holds about one piece at a time.
    if (position > 0) {
      buffer.erase(0, position);
      position = 0;
    }
    char piece[1 << 16];
    long got = read(piece, sizeof piece);
    if (got < 0) readFailed = true;
    if (got <= 0)
      atEnd = true;
    else
      buffer.append(piece, static_cast<size_t>(got));
  }

  bool Failed(RegTextError& error) {
    error = {0, "cannot read the text"};
    return false;
  }

  const RegTextInput& read;
  std::string buffer;
  size_t position = 0;
  bool atEnd = false;
  bool readFailed = false;
  bool ansi = false;
  Encoding encoding = Encoding::kUtf8;
  UINT codePage;
  int number = 0;
  std::string decoded;
  std::u16string wide;
};

class Reader {
 public:
  Reader(LineSource& source, const RegTextSink& sink, RegTextError& error)
      : source(source), ansiHex(source.Ansi()), sink(sink), error(error) {}

  bool Read() {
    Line line;
    std::string_view header;
    for (;;) {
      if (!source.Next(line, error)) {
        if (!error.message.empty()) return false;
        return Fail(0, "empty file, not registry text");
      }
      header = TrimRight(TrimLeft(line.text));
      if (!header.empty()) break;
    }
    if (header != kRegTextHeader && header != "REGEDIT4")
      return Fail(line.number, "not registry text (the first line must be \"" + std::string(kRegTextHeader) +
                                   "\" or \"REGEDIT4\")");
    while (source.Next(line, error)) {
      if (!ValidUtf8(line.text)) return Fail(line.number, InvalidUtf8());
      std::string_view text = TrimLeft(line.text);
      int number = line.number;
      if (TrimRight(text).empty() || text.front() == ';') continue;
      if (text.front() == '[') {
        if (!Flush() || !ReadKeyLine(number, TrimRight(text))) return false;
      } else if (text.front() == '@' || text.front() == '"') {
        if (!ReadValueLine(line, text)) return false;
      } else {
        return Fail(number, "expected a [key] line, a value line or a ; comment");
      }
    }
    return error.message.empty() && Flush();
  }

 private:
  bool Fail(int line, const std::string& message) {
    error.line = line;
    error.message = message;
    return false;
  }

  // Bytes that are not UTF-8 where UTF-8 is read: in a version 5.00 file, or a REGEDIT4 file
  // read in UTF-8, which Windows' regedit never wrote it in.
  std::string InvalidUtf8() const {
    if (!ansiHex) return "invalid UTF-8 (version 5.00 files are UTF-8 or UTF-16 text)";
    return "invalid UTF-8: REGEDIT4 text is read in the ANSI code page, UTF-8 here; name the page the file "
           "was written in with --codepage (1252 for Western European Windows)";
  }

  // Hands the key read last, with its values, to the sink.
  bool Flush() {
    if (!haveKey) return true;
    haveKey = false;
    return sink(current, error);
  }

  bool ReadKeyLine(int number, std::string_view text) {
    if (text.back() != ']') return Fail(number, "a key line must end with ']'");
    std::string_view path = text.substr(1, text.size() - 2);
    current = RegKeyChange{};
    RegKeyChange& change = current;
    change.line = number;
    if (!path.empty() && path.front() == '-') {
      change.remove = true;
      path.remove_prefix(1);
    }
    std::string message;
    if (!ParseKeyPath(path, change.root, change.names, message)) return Fail(number, message);
    if (change.remove && change.names.empty()) return Fail(number, "a root key cannot be deleted");
    haveKey = true;
    return true;
  }

  // A value line, with the continuation lines of its hex data; `line` ends as its last line.
  bool ReadValueLine(Line& line, std::string_view text) {
    int number = line.number;
    if (!haveKey) return Fail(number, "a value before any [key] line");
    RegKeyChange& key = current;
    if (key.remove) return Fail(number, "a value under a key that is being deleted");

    RegValueChange value;
    value.line = number;
    std::string message;
    if (text.front() == '@') {
      text.remove_prefix(1);
    } else {
      std::string utf8;
      if (!TakeQuoted(text, utf8, message)) return Fail(number, message);
      if (!text::Utf8ToUtf16(utf8, value.name)) return Fail(number, "value name is not valid UTF-8");
      if (value.name.empty()) return Fail(number, "an empty value name is written @");
      if (value.name.find(u'\0') != std::u16string::npos) return Fail(number, "NUL in a value name");
      if (value.name.size() > kMaxValueName) return Fail(number, "value name too long");
    }
    text = TrimLeft(text);
    if (text.empty() || text.front() != '=') return Fail(number, "expected '=' after the value name");
    text = TrimRight(TrimLeft(text.substr(1)));

    if (text == "-") {
      value.remove = true;
    } else if (!text.empty() && text.front() == '"') {
      std::string utf8;
      std::u16string utf16;
      if (!TakeQuoted(text, utf8, message)) return Fail(number, message);
      if (!TrimRight(text).empty()) return Fail(number, "unexpected text after the quoted string");
      if (!text::Utf8ToUtf16(utf8, utf16)) return Fail(number, "string is not valid UTF-8");
      value.type = REG_SZ;
      utf16.push_back(u'\0');
      std::basic_string<unsigned char> bytes;
      text::AppendUtf16Bytes(utf16, bytes);
      value.data.assign(bytes.begin(), bytes.end());
    } else if (text.substr(0, 6) == "dword:") {
      uint32_t number32;
      if (!ParseHexNumber(text.substr(6), number32)) return Fail(number, "dword: needs 1 to 8 hexadecimal digits");
      value.type = REG_DWORD;
      for (int k = 0; k < 4; ++k) value.data.push_back((number32 >> (8 * k)) & 0xFF);
    } else if (text.substr(0, 3) == "hex") {
      // String types in hex are the registry's wide form, kept byte for byte; in REGEDIT4
      // text they are 8-bit text in the code page.
      if (!ReadHex(line, text.substr(3), value)) return false;
      if (ansiHex && (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
        std::u16string wide;
        if (!DecodeCodePage(source.CodePage(),
                            std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()),
                            wide))
          return Fail(number, "string data with a byte that code page " + std::to_string(source.CodePage()) +
                                  " does not define");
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
  bool ReadHex(Line& line, std::string_view text, RegValueChange& value) {
    int number = line.number;
    value.type = REG_BINARY;
    if (!text.empty() && text.front() == '(') {
      size_t close = text.find(')');
      uint32_t type;
      if (close == std::string_view::npos || !ParseHexNumber(text.substr(1, close - 1), type))
        return Fail(number, "hex(t): needs a type of 1 to 8 hexadecimal digits");
      value.type = type;
      text.remove_prefix(close + 1);
    }
    if (text.empty() || text.front() != ':') return Fail(number, "expected ':' after hex");
    text.remove_prefix(1);
    for (;;) {
      text = TrimRight(TrimLeft(text));
      bool continues = !text.empty() && text.back() == '\\';
      if (continues) text = TrimRight(text.substr(0, text.size() - 1));
      // Bytes separated by commas; a comma may end the line before a continuation.
      while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view byteText = TrimRight(TrimLeft(text.substr(0, comma)));
        uint32_t byte;
        if (byteText.size() > 2 || !ParseHexNumber(byteText, byte))
          return Fail(line.number,
                      "hex data must be bytes of two hexadecimal digits, "
                      "separated by commas");
        value.data.push_back(static_cast<BYTE>(byte));
        if (comma == std::string_view::npos) {
          text = {};
        } else {
          text.remove_prefix(comma + 1);
          if (TrimLeft(text).empty() && !continues) return Fail(line.number, "hex data ends with a comma");
        }
      }
      if (!continues) return true;
      const int last = line.number;
      if (!source.Next(line, error)) {
        if (!error.message.empty()) return false;
        return Fail(last, "hex data continues past the end");
      }
      if (!ValidUtf8(line.text)) return Fail(line.number, InvalidUtf8());
      text = line.text;
    }
  }

  LineSource& source;
  bool ansiHex;
  const RegTextSink& sink;
  RegTextError& error;
  RegKeyChange current;
  bool haveKey = false;
};

}  // namespace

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
  if (parts.size() - 1 > host::registry::kMaxKeyDepth) {
    error = "key path deeper than the registry's 512 levels";
    return false;
  }
  for (size_t k = 1; k < parts.size(); ++k) {
    std::u16string name;
    if (parts[k].empty()) {
      error = "empty key name in the path";
      return false;
    }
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

std::string RegTextHeader() { return std::string(kRegTextHeader) + "\n\n"; }

std::string PrintRegKey(const StoredKey& key, const std::string& path) {
  std::string out;
  std::string extended = path;
  std::u16string scratch;
  AppendKey(out, key, extended, scratch, nullptr);
  return out;
}

void PrintRegKey(const StoredKey& key, const std::string& path, std::string& out,
                 const std::function<void(std::string&)>& emit) {
  std::string extended = path;
  std::u16string scratch;
  AppendKey(out, key, extended, scratch, &emit);
}

std::string RegDataText(const host::registry::StoredValue& value) {
  std::string out;
  std::u16string scratch;
  AppendData(out, std::string::npos, value, scratch);
  return out;
}

void PrintRegKeyAlone(const std::string& path, const std::vector<host::registry::StoredValue>& values,
                      std::string& out) {
  std::u16string scratch;
  AppendKeyAlone(out, path, values, scratch);
}

void AppendRegKeyName(std::string& path, std::u16string_view name) {
  path += '\\';
  AppendName(path, name, false);
}

std::string RegeditUtf16(std::string_view utf8, bool byteOrderMark) {
  std::u16string wide;
  text::Utf8ToUtf16(utf8, wide);
  std::basic_string<unsigned char> bytes;
  if (byteOrderMark) bytes = {0xFF, 0xFE};
  bytes.reserve(2 * wide.size() + 2 * std::count(wide.begin(), wide.end(), u'\n') + 2);
  for (char16_t unit : wide) {
    if (unit == u'\n') bytes.append({'\r', 0});
    bytes.append({static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)});
  }
  return std::string(bytes.begin(), bytes.end());
}

bool KnownCodePage(UINT codePage) { return codePage == CP_UTF8 || host::text::TablesFor(codePage) != nullptr; }

bool CodePageOption(const std::string& given, bool present, UINT& codePage, std::string& error) {
  codePage = CP_ACP;
  if (!present) return true;
  char* end = nullptr;
  const unsigned long number = given.empty() || !std::isdigit(static_cast<unsigned char>(given[0]))
                                   ? 0
                                   : std::strtoul(given.c_str(), &end, 10);
  // Below 37 are the names of other pages (CP_ACP, CP_OEMCP, ...), not pages of their own.
  if (number < 37 || number > 65535 || end == nullptr || *end != '\0' ||
      !KnownCodePage(static_cast<UINT>(number))) {
    error = "--codepage " + given + ": not a code page this system converts (1252, 932, 65001 for UTF-8, ...)";
    return false;
  }
  codePage = static_cast<UINT>(number);
  return true;
}

bool ReadRegText(const RegTextInput& read, const RegTextSink& sink, RegTextError& error, UINT codePage) {
  error = RegTextError{};
  LineSource source(read, codePage);
  if (!source.Start(error)) return false;
  Reader reader(source, sink, error);
  return reader.Read();
}

bool ParseRegText(std::string_view text, std::vector<RegKeyChange>& changes, RegTextError& error, UINT codePage) {
  changes.clear();
  RegTextInput read = [&text](char* into, size_t room) -> long {
    size_t count = std::min(room, text.size());
    std::memcpy(into, text.data(), count);
    text.remove_prefix(count);
    return static_cast<long>(count);
  };
  RegTextSink keep = [&changes](RegKeyChange& change, RegTextError&) {
    changes.push_back(std::move(change));
    return true;
  };
  if (!ReadRegText(read, keep, error, codePage)) {
    changes.clear();
    return false;
  }
  return true;
}

}  // namespace velmor::tools
