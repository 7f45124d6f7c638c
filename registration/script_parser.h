// The registry-script engine: expands %name% references against a ReplacementMap, splits
// the result into tokens and applies the script to the registry in register or unregister
// mode.
//
// Script text is 8-bit text in the ANSI code page; every scan steps over whole characters,
// so the second byte of a double-byte character is never taken for a percent sign, an
// apostrophe, a blank or a backslash.
#pragma once

#include "platform/hresult.h"
#include "platform/platform.h"
#include "registration/replacement_map.h"

namespace velmor::server {

class RegistryScriptParser {
 public:
  // Size of every token buffer of a run; quoted tokens are bounded so that their content
  // and its NUL always fit.
  static constexpr int kTokenBufferBytes = 4096;
  // Size of a value name's buffer and of the remembered key name, terminator included.
  static constexpr int kNameBufferBytes = MAX_PATH;
  // Deepest nesting of brace blocks a script may use; the registry itself allows no deeper
  // key paths, and it keeps a hostile script from exhausting the stack.
  static constexpr int kMaxBlockDepth = 512;

  // Carried type of a value clause's type token.
  enum ValueType { NoValueType = 0, StringValue = VT_BSTR, DwordValue = VT_UI4, BinaryValue = VT_UI1 };

  // The expanded text under construction; its bytes come from the task allocator.
  struct ExpansionBuffer {
    LONG length;
    LONG capacity;
    LPSTR data;
  };

  explicit RegistryScriptParser(ReplacementMap* map);

  // Expands `text` and applies every root block of it; registerMode FALSE removes.
  [[nodiscard]] HRESULT RunScript(LPCSTR text, BOOL registerMode);

  // --- reading ------------------------------------------------------------------------
  // Replaces every %name% of `text`; on success *expanded is the caller's, to be released
  // with CoTaskMemFree.
  [[nodiscard]] HRESULT ExpandScript(LPCSTR text, LPSTR* expanded);
  void SkipBlanks();
  // Reads the next token's content into `buffer` (bufferBytes long, NUL included).
  [[nodiscard]] HRESULT TakeToken(LPSTR buffer, int bufferBytes = kTokenBufferBytes);
  bool AtClosingQuote() const;

  LPCSTR Position() const { return position; }
  // Starts reading at `text` (which must stay alive and NUL-terminated).
  void SetPosition(LPCSTR text);

  // --- tables ----------------------------------------------------------------------------
  static HKEY LookupRootKey(LPCSTR token);
  static ValueType LookupValueType(LPCSTR token);

 private:
  // The walk over a root block's items, in script_interpreter.cpp: reads tokens through
  // this parser and scans names by its code page.
  friend class KeyBlockWalk;

  [[nodiscard]] HRESULT Reserve(ExpansionBuffer& buffer, LONGLONG needed);
  [[nodiscard]] HRESULT AppendBytes(ExpansionBuffer& buffer, LPCSTR bytes, LONG count);
  [[nodiscard]] HRESULT AppendChar(ExpansionBuffer& buffer, LPCSTR character);
  [[nodiscard]] HRESULT AppendWide(ExpansionBuffer& buffer, LPCOLESTR value);

  // Length in bytes of the character at `at`: 2 for a lead byte with its second byte, else
  // 1 (0 at the terminator).
  int CharBytes(LPCSTR at) const {
    BYTE first = static_cast<BYTE>(*at);
    if (first == 0) return 0;
    return (leadByte[first] && at[1] != 0) ? 2 : 1;
  }
  // Reads the ANSI code page's lead bytes once, so scans need no call per byte.
  void LoadLeadBytes();

  LPCSTR position;
  ReplacementMap* map;
  bool leadByte[256];
  bool anyLeadByte;
};

}  // namespace velmor::server
