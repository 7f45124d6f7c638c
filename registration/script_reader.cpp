// The lexical half of the registry-script engine: %name% expansion of the whole text and
// splitting the expanded text into tokens.
#include <cstring>

#include "registration/script_parser.h"

namespace velmor::server {
namespace {

// Blanks separate tokens; VT, FF and every other byte are token characters.
inline bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Bytes that end an unquoted token (NUL and the blanks), and bytes that interrupt the
// content of a quoted one (NUL and the apostrophe); tables let the common single-byte case
// scan a run with one look-up per byte.
struct ByteClass {
  bool endsWord[256] = {};
  bool endsQuoted[256] = {};
  constexpr ByteClass() {
    endsWord[0] = endsWord[static_cast<int>('\t')] = endsWord[static_cast<int>('\n')] = true;
    endsWord[static_cast<int>('\r')] = endsWord[static_cast<int>(' ')] = true;
    endsQuoted[0] = endsQuoted[static_cast<int>('\'')] = true;
  }
};
constexpr ByteClass kClasses;

// A reference name of this many bytes or more is refused before it is looked up.
constexpr LONG kReferenceNameLimit = 32;

}  // namespace

RegistryScriptParser::RegistryScriptParser(ReplacementMap* replacements)
    : position(nullptr),
      textStart(nullptr),
      tokenStart(nullptr),
      stop{NoStop, 0},
      map(replacements),
      leadByte{},
      anyLeadByte(false) {
  LoadLeadBytes();
}

void RegistryScriptParser::LoadLeadBytes() {
  anyLeadByte = false;
  for (int b = 0; b < 256; ++b) {
    leadByte[b] = b != 0 && IsDBCSLeadByte(static_cast<BYTE>(b));
    anyLeadByte = anyLeadByte || leadByte[b];
  }
}

void RegistryScriptParser::SetPosition(LPCSTR text) { position = textStart = tokenStart = text; }

HRESULT RegistryScriptParser::Reserve(ExpansionBuffer& buffer, LONGLONG needed) {
  if (needed <= buffer.capacity) return S_OK;
  // Doubling keeps the number of reallocations logarithmic in the text's size.
  LONGLONG grown = buffer.capacity > 0 ? buffer.capacity : 1;
  while (grown < needed) grown *= 2;
  if (grown > 0x7FFFFFFF) return E_OUTOFMEMORY;
  LPSTR larger = static_cast<LPSTR>(CoTaskMemRealloc(buffer.data, static_cast<SIZE_T>(grown)));
  if (!larger) return E_OUTOFMEMORY;
  buffer.data = larger;
  buffer.capacity = static_cast<LONG>(grown);
  return S_OK;
}

HRESULT RegistryScriptParser::AppendBytes(ExpansionBuffer& buffer, LPCSTR bytes, LONG count) {
  RETURN_IF_FAILED(Reserve(buffer, static_cast<LONGLONG>(buffer.length) + count));
  std::memcpy(buffer.data + buffer.length, bytes, static_cast<size_t>(count));
  buffer.length += count;
  return S_OK;
}

HRESULT RegistryScriptParser::AppendChar(ExpansionBuffer& buffer, LPCSTR character) {
  int bytes = CharBytes(character);
  return AppendBytes(buffer, character, bytes == 0 ? 1 : bytes);
}

HRESULT RegistryScriptParser::AppendWide(ExpansionBuffer& buffer, LPCOLESTR value) {
  int chars = lstrlenW(value);
  if (chars == 0) return S_OK;
  int bytes = WideCharToMultiByte(CP_ACP, 0, value, chars, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return DISP_E_EXCEPTION;
  // Make room, then convert straight into the buffer: the conversion yields whole
  // characters only, so this is the same as appending them one by one.
  RETURN_IF_FAILED(Reserve(buffer, static_cast<LONGLONG>(buffer.length) + bytes));
  LONG start = buffer.length;
  int written = WideCharToMultiByte(CP_ACP, 0, value, chars, buffer.data + start, bytes, nullptr, nullptr);
  if (written != bytes) return DISP_E_EXCEPTION;
  buffer.length = start + bytes;
  return S_OK;
}

// At a percent sign: "%%" is a literal one, anything else a reference "%NAME%", replaced by
// the map's value for NAME. `at` moves past what was taken.
HRESULT RegistryScriptParser::ExpandReference(ExpansionBuffer& buffer, LPCSTR& at) {
  if (at[1] == '%') {
    const HRESULT hr = AppendChar(buffer, at);
    at += 2;
    return hr;
  }
  LPCSTR name = at + 1;
  LPCSTR close = name;
  while (*close != 0 && *close != '%') close += CharBytes(close);
  if (*close == 0) {
    RecordStop(UnclosedReference, at);
    return DISP_E_EXCEPTION;
  }
  LONG nameBytes = static_cast<LONG>(close - name);
  if (nameBytes >= kReferenceNameLimit) {
    RecordStop(LongReference, at);
    return E_FAIL;
  }
  char nameText[kReferenceNameLimit];
  std::memcpy(nameText, name, static_cast<size_t>(nameBytes));
  nameText[nameBytes] = 0;
  LPCOLESTR value = map ? map->LookupValue(nameText) : nullptr;
  if (!value) {
    RecordStop(NoReplacement, at);
    return DISP_E_EXCEPTION;
  }
  at = close + 1;
  return AppendWide(buffer, value);
}

HRESULT RegistryScriptParser::ExpandScript(LPCSTR text, LPSTR* expanded) {
  *expanded = nullptr;
  stop = {NoStop, 0};
  textStart = text;
  LoadLeadBytes();
  LONG textBytes = lstrlenA(text);
  LONGLONG initial = static_cast<LONGLONG>(textBytes) * 2;
  if (initial > 0x7FFFFFFF) return E_OUTOFMEMORY;
  ExpansionBuffer buffer{0, static_cast<LONG>(initial), nullptr};
  // An empty text still needs room for its terminator.
  buffer.data = static_cast<LPSTR>(CoTaskMemAlloc(initial > 0 ? static_cast<SIZE_T>(initial) : 1));
  if (!buffer.data) return E_OUTOFMEMORY;
  if (buffer.capacity == 0) buffer.capacity = 1;

  HRESULT hr = S_OK;
  LPCSTR at = text;
  LPCSTR end = text + textBytes;
  while (*at != 0) {
    // Copy the run up to the next percent sign that starts a character in one piece.
    LPCSTR run = at;
    if (!anyLeadByte) {
      const void* percent = std::memchr(at, '%', static_cast<size_t>(end - at));
      at = percent ? static_cast<LPCSTR>(percent) : end;
    } else {
      while (*at != 0 && *at != '%') at += CharBytes(at);
    }
    if (at != run) {
      hr = AppendBytes(buffer, run, static_cast<LONG>(at - run));
      if (FAILED(hr)) break;
    }
    if (*at == 0) break;

    hr = ExpandReference(buffer, at);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr)) {
    char terminator = 0;
    hr = AppendBytes(buffer, &terminator, 1);
  }
  if (FAILED(hr)) {
    CoTaskMemFree(buffer.data);
    return hr;
  }
  *expanded = buffer.data;
  return S_OK;
}

void RegistryScriptParser::SkipBlanks() {
  while (IsBlank(*position)) ++position;
}

bool RegistryScriptParser::AtClosingQuote() const { return position[0] == '\'' && position[1] != '\''; }

HRESULT RegistryScriptParser::TakeToken(LPSTR buffer, int bufferBytes) {
  SkipBlanks();
  tokenStart = position;
  if (*position == 0) return StopAtToken(EndOfText);
  int stored = 0;

  if (*position != '\'') {
    if (!anyLeadByte) {
      LPCSTR start = position;
      while (!kClasses.endsWord[static_cast<BYTE>(*position)]) ++position;
      size_t length = static_cast<size_t>(position - start);
      if (length + 1 > static_cast<size_t>(bufferBytes)) return StopAtToken(UnexpectedToken);
      std::memcpy(buffer, start, length);
      buffer[length] = 0;
      return S_OK;
    }
    // Unquoted: whole characters up to a blank or the end; the blank stays unread. A token
    // that does not fit the buffer with its NUL is refused rather than cut.
    while (*position != 0 && !IsBlank(*position)) {
      int bytes = CharBytes(position);
      if (stored + bytes + 1 > bufferBytes) return StopAtToken(UnexpectedToken);
      buffer[stored++] = position[0];
      if (bytes == 2) buffer[stored++] = position[1];
      position += bytes;
    }
    buffer[stored] = 0;
    return S_OK;
  }

  // Quoted: two apostrophes in a row stand for one. The content stops two bytes short of
  // the buffer's end, so a last double-byte character and the NUL still fit.
  ++position;
  for (;;) {
    if (!anyLeadByte) {
      // Copy the run up to the next apostrophe or the end in one piece.
      LPCSTR start = position;
      while (!kClasses.endsQuoted[static_cast<BYTE>(*position)]) ++position;
      int length = static_cast<int>(position - start);
      if (length > 0) {
        if (stored + length > bufferBytes - 2) return StopAtToken(UnexpectedToken);
        std::memcpy(buffer + stored, start, static_cast<size_t>(length));
        stored += length;
      }
    }
    if (*position == 0) return StopAtToken(UnclosedString);
    if (AtClosingQuote()) {
      buffer[stored] = 0;
      ++position;
      return S_OK;
    }
    if (*position == '\'') ++position;
    if (stored >= bufferBytes - 2) return StopAtToken(UnexpectedToken);
    int bytes = CharBytes(position);
    buffer[stored++] = position[0];
    if (bytes == 2) buffer[stored++] = position[1];
    position += bytes;
  }
}

}  // namespace velmor::server
