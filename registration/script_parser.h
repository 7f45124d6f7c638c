// The registry-script engine: expands %name% references against a ReplacementMap, splits
// the result into tokens and applies the script to the registry in register or unregister
// mode.
//
// Script text is 8-bit text in the ANSI code page; every scan steps over whole characters,
// so the second byte of a double-byte character is never taken for a percent sign, an
// apostrophe, a blank or a backslash.
#pragma once

#include "platform/platform.h"
#include "registration/replacement_map.h"

class RegistryScriptParser {
 public:
  // Size of every token buffer of a run; quoted tokens are bounded so that their content
  // and its NUL always fit.
  static constexpr int TokenBufferBytes = 4096;
  // Size of a value name's buffer and of the remembered key name, terminator included.
  static constexpr int NameBufferBytes = MAX_PATH;
  // Deepest nesting of brace blocks a script may use; the registry itself allows no deeper
  // key paths, and it keeps a hostile script from exhausting the stack.
  static constexpr int MaxBlockDepth = 512;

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
  HRESULT RunScript(LPCSTR text, BOOL registerMode);

  // --- reading ------------------------------------------------------------------------
  // Replaces every %name% of `text`; on success *expanded is the caller's, to be released
  // with CoTaskMemFree.
  HRESULT ExpandScript(LPCSTR text, LPSTR* expanded);
  void SkipBlanks();
  // Reads the next token's content into `buffer` (bufferBytes long, NUL included).
  HRESULT TakeToken(LPSTR buffer, int bufferBytes = TokenBufferBytes);
  bool AtClosingQuote() const;

  LPCSTR Position() const { return position; }
  // Starts reading at `text` (which must stay alive and NUL-terminated).
  void SetPosition(LPCSTR text);

  // --- tables and registry helpers ------------------------------------------------------
  static HKEY LookupRootKey(LPCSTR token);
  static ValueType LookupValueType(LPCSTR token);
  static BYTE HexDigitValue(BYTE digit);
  static bool IsProtectedKeyName(LPCSTR name);
  static bool HasChildKeys(HKEY key);
  static bool HasNamedValues(HKEY key);
  static LONG DeleteKeyTree(HKEY parent, LPCSTR name);
  static LONG OpenKey(HKEY* slot, HKEY parent, LPCSTR name, REGSAM access);

 private:
  HRESULT WalkKeyBlock(LPSTR token, HKEY parent, BOOL registerMode, BOOL skip, int depth);
  // Kept out of line: their 4 KB token buffers must not join the frame of every nested walk.
  [[gnu::noinline]] HRESULT WriteValue(HKEY key, LPCSTR valueName, LPSTR token);
  [[gnu::noinline]] HRESULT SkipValueClause(LPSTR token);

  HRESULT Reserve(ExpansionBuffer& buffer, LONGLONG needed);
  HRESULT AppendBytes(ExpansionBuffer& buffer, LPCSTR bytes, LONG count);
  HRESULT AppendChar(ExpansionBuffer& buffer, LPCSTR character);
  HRESULT AppendWide(ExpansionBuffer& buffer, LPCOLESTR value);

  // Length in bytes of the character at `at`: 2 for a lead byte with its second byte, else
  // 1 (0 at the terminator).
  int CharBytes(LPCSTR at) const {
    BYTE first = static_cast<BYTE>(*at);
    if (first == 0) return 0;
    return (leadByte[first] && at[1] != 0) ? 2 : 1;
  }
  bool ContainsBackslash(LPCSTR name) const;
  bool IsKeyName(LPCSTR name) const;
  // Reads the ANSI code page's lead bytes once, so scans need no call per byte.
  void LoadLeadBytes();

  LPCSTR position;
  ReplacementMap* map;
  bool leadByte[256];
  bool anyLeadByte;
};
