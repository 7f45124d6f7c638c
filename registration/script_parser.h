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

  // Why a run stopped early. The engine's callers need only the result code; a tool that
  // tells its user where a script is wrong reads the stop.
  enum StopReason {
    NoStop = 0,         // the run did not fail, or failed for want of memory
    UnexpectedToken,    // a token the grammar has no place for, or a value it cannot take
    EndOfText,          // the text ended where a token was expected
    UnclosedString,     // a quoted token without its closing apostrophe
    UnknownValueType,   // a value clause's type token is none of S, D, B
    RegistryRefused,    // a key the script names can be neither opened nor created, or closed
    UnclosedReference,  // a percent sign that starts a reference never closed
    LongReference,      // a reference whose name is too long to be looked up
    NoReplacement,      // a reference that no replacement pair names
  };
  // Where a run stopped: the first failure of the run, whatever failed after it (the walk
  // that takes a failing root block back, say). `offset` counts the bytes before the place at
  // fault: the start of the token, of the reference or the end of the text. A reference is
  // found in the script as given, everything else in the expanded text.
  struct ScriptStop {
    StopReason reason;
    LONG offset;
  };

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
  // Where the last run (or expansion) stopped; NoStop when it did not fail.
  const ScriptStop& LastStop() const { return stop; }
  // Whether the reason is found in the script as given rather than in the expanded text.
  static bool StopsInScript(StopReason reason) { return reason >= UnclosedReference; }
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
  [[nodiscard]] HRESULT ExpandReference(ExpansionBuffer& buffer, LPCSTR& at);

  // Length in bytes of the character at `at`: 2 for a lead byte with its second byte, else
  // 1 (0 at the terminator).
  int CharBytes(LPCSTR at) const {
    BYTE first = static_cast<BYTE>(*at);
    if (first == 0) return 0;
    return (leadByte[first] && at[1] != 0) ? 2 : 1;
  }
  // Reads the ANSI code page's lead bytes once, so scans need no call per byte.
  void LoadLeadBytes();

  // Keeps the first stop of a run: `reason` at `at`, a place in the text being read.
  void RecordStop(StopReason reason, LPCSTR at) {
    if (stop.reason != NoStop) return;
    stop.reason = reason;
    stop.offset = static_cast<LONG>(at - textStart);
  }
  // Records the last token read as where the run stopped, and gives `hr`.
  [[nodiscard]] HRESULT StopAtToken(StopReason reason, HRESULT hr = DISP_E_EXCEPTION) {
    RecordStop(reason, tokenStart);
    return hr;
  }

  LPCSTR position;
  // The start of the text being read, and of its latest token, for the stop.
  LPCSTR textStart;
  LPCSTR tokenStart;
  ScriptStop stop;
  ReplacementMap* map;
  bool leadByte[256];
  bool anyLeadByte;
};

}  // namespace velmor::server
