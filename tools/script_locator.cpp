/*
 * Finds the place in a registry script where the engine's run stopped. LocateScriptStop first
 * expands the %name% references with the same parser. If expansion fails, it expands growing
 * prefixes of the script to find the first bad reference; otherwise it hands the expanded text to
 * Walker. Walker pulls tokens through the parser and follows the grammar (root key, braces,
 * Delete, ForceRemove, NoRemove and Val items, value clauses), returning false at the first token
 * that does not fit. Its public stopAt, token and kind then describe that token. The registering
 * flag adds checks that apply only when registering.
 */
#include "tools/script_locator.h"

#include <cstring>

#include "registration/script_parser.h"

namespace velmor::tools {

using server::RegistryScriptParser;
using server::ReplacementMap;

namespace {

// Compares case-insensitively, so "delete" and "DELETE" both match.
bool Keyword(const char* token, const char* keyword) { return lstrcmpiA(token, keyword) == 0; }
bool BareOpeningBrace(const char* token) { return token[0] == '{' && token[1] == 0; }
// A key name must be non-empty and contain no backslash.
bool KeyName(const char* token) { return token[0] != 0 && std::strchr(token, '\\') == nullptr; }

// Follows the walk of one script; each step returns false where the walk would stop, with
// the token it stopped at recorded.
class Walker {
 public:
  Walker(RegistryScriptParser& parser, bool registering) : parser(parser), registering(registering) {}

  bool Script() {
    while (*parser.Position() != 0) {
      if (!Take()) return false;
      if (!RegistryScriptParser::LookupRootKey(token)) return false;
      if (!Take() || token[0] != '{') return false;
      if (!Block(1)) return false;
      // Skipping blanks after each block keeps trailing whitespace from starting another root
      // pass.
      parser.SkipBlanks();
    }
    return true;
  }

  const char* stopAt = nullptr;
  char token[RegistryScriptParser::kTokenBufferBytes] = {};
  ScriptStop::Kind kind = ScriptStop::Kind::kToken;

 private:
  bool Take() {
    parser.SkipBlanks();
    // stopAt is set before the token is read, so a failed read records where the bad token starts.
    stopAt = parser.Position();
    token[0] = 0;
    kind = ScriptStop::Kind::kToken;
    if (*stopAt == 0) {
      kind = ScriptStop::Kind::kEndOfText;  // the text ended inside a clause or block
      return false;
    }
    if (SUCCEEDED(parser.TakeToken(token))) return true;
    // Only an opening apostrophe without a closing one is reported as an unclosed string; other
    // tokenizer failures stay kToken.
    if (*stopAt == '\'' && !Closed(stopAt)) kind = ScriptStop::Kind::kUnclosedString;
    return false;
  }

  // Whether the string that starts at `quote` has its closing apostrophe (two in a row
  // stand for one inside it).
  static bool Closed(const char* quote) {
    // In 'it''s' the doubled apostrophe is skipped and the last one closes the string; 'abc with
    // no further apostrophe gives false.
    for (const char* at = quote + 1; *at != 0; ++at) {
      if (*at != '\'') continue;
      if (at[1] != '\'') return true;
      ++at;
    }
    return false;
  }

  // A value clause "= TYPE VALUE" when the token is "=", then the token after it.
  bool ValueClause() {
    // Without "=" there is no clause, and the current token is left for the caller.
    if (token[0] != '=') return true;
    if (!Take()) return false;
    RegistryScriptParser::ValueType type = RegistryScriptParser::LookupValueType(token);
    // An unknown type stops the walk only when registering.
    if (registering && type == RegistryScriptParser::NoValueType) {
      kind = ScriptStop::Kind::kUnknownValueType;
      return false;
    }
    if (!Take()) return false;
    if (registering && type == RegistryScriptParser::DwordValue) {
      OLECHAR wide[RegistryScriptParser::kTokenBufferBytes];
      ULONG number = 0;
      // DWORD data must convert: the token is widened through the ANSI code page and parsed by
      // VarUI4FromStr, so "12" passes and "abc" stops the walk.
      if (MultiByteToWideChar(CP_ACP, 0, token, -1, wide, RegistryScriptParser::kTokenBufferBytes) == 0 ||
          FAILED(VarUI4FromStr(wide, 0, 0, &number)))
        return false;
    }
    // Binary data is read as pairs of hex digits, so an odd length stops the walk: "0A1" fails and
    // "0A1B" passes.
    if (registering && type == RegistryScriptParser::BinaryValue && std::strlen(token) % 2 != 0) return false;
    // Reads the token after the clause, so the caller sees what follows it.
    return Take();
  }

  bool Block(int depth) {
    if (depth > RegistryScriptParser::kMaxBlockDepth) return false;
    if (!Take()) return false;
    while (token[0] != '}') {
      bool deleteItem = Keyword(token, "Delete");
      if (deleteItem || Keyword(token, "ForceRemove")) {
        if (!Take()) return false;
        // When registering, Delete and ForceRemove must name a key, and a Delete item may carry a
        // value clause but no block.
        if (registering) {
          if (!KeyName(token)) return false;
          if (deleteItem) {
            if (!Take() || !ValueClause() || BareOpeningBrace(token)) return false;
            continue;
          }
        }
      }
      if (Keyword(token, "NoRemove") && !Take()) return false;
      if (Keyword(token, "Val")) {
        // A Val name must be shorter than kNameBufferBytes and be followed by "=" and a value
        // clause, with no block after it.
        if (!Take() || std::strlen(token) >= RegistryScriptParser::kNameBufferBytes) return false;
        if (!Take() || token[0] != '=') return false;
        if (!ValueClause() || BareOpeningBrace(token)) return false;
        continue;
      }
      if (!KeyName(token)) return false;
      if (!Take() || !ValueClause()) return false;
      if (!registering && deleteItem && BareOpeningBrace(token)) return false;
      // When registering, only a lone "{" opens a subkey block; otherwise any token beginning with
      // "{" does. The Take after the nested block reads past its "}".
      if (registering ? BareOpeningBrace(token) : token[0] == '{') {
        if (!Block(depth + 1) || !Take()) return false;
      }
    }
    return true;
  }

  RegistryScriptParser& parser;
  bool registering;
};

}  // namespace

ScriptStop LocateScriptStop(const std::string& script, ReplacementMap* map, bool registering) {
  ScriptStop stop;
  RegistryScriptParser parser(map);
  LPSTR expanded = nullptr;
  if (FAILED(parser.ExpandScript(script.c_str(), &expanded))) {
    // A reference that cannot be replaced: the first prefix of the text, ending after a
    // reference, that no longer expands holds it.
    size_t percent = script.find('%');
    while (percent != std::string::npos) {
      size_t end = script.find('%', percent + 1);
      // A % with no closing % sets end to the last character, so the prefix is the whole script.
      if (end == std::string::npos) end = script.size() - 1;
      LPSTR prefix = nullptr;
      bool fails = FAILED(parser.ExpandScript(script.substr(0, end + 1).c_str(), &prefix));
      CoTaskMemFree(prefix);
      if (fails) {
        stop.found = true;
        // A lone % at the very end (for "abc%", percent and end are both 3) also counts as an
        // unclosed reference.
        if (script[end] != '%' || end == percent) {
          stop.kind = ScriptStop::Kind::kUnclosedReference;
        } else {
          // The engine takes only short names: one the replacements hold is too long for it.
          const std::string name = script.substr(percent + 1, end - percent - 1);
          // The value exists but expansion still failed, so the name is taken as too long;
          // otherwise there is no value for it.
          stop.kind = map && map->LookupValue(name.c_str()) ? ScriptStop::Kind::kLongReference
                                                            : ScriptStop::Kind::kNoValue;
        }
        stop.line = 1;
        size_t lineStart = 0;
        // Expansion failed, so the line and column are counted in the unexpanded script.
        for (size_t i = 0; i < percent; ++i)
          if (script[i] == '\n') {
            ++stop.line;
            lineStart = i + 1;
          }
        stop.column = static_cast<int>(percent - lineStart) + 1;
        stop.token = script.substr(percent, end - percent + 1);
        break;
      }
      // The search resumes after this reference's closing %, so that % is not read again as the
      // start of another reference.
      percent = script.find('%', end + 1);
    }
    return stop;
  }
  parser.SetPosition(expanded);
  Walker walker(parser, registering);
  if (!walker.Script() && walker.stopAt) {
    stop.found = true;
    stop.line = 1;
    const char* lineStart = expanded;
    // The walker's position points into the expanded text, so the lines are counted there.
    for (const char* at = expanded; at < walker.stopAt; ++at)
      if (*at == '\n') {
        ++stop.line;
        lineStart = at + 1;
      }
    stop.column = static_cast<int>(walker.stopAt - lineStart) + 1;
    stop.token = walker.token;
    stop.kind = walker.kind;
  }
  // The token has already been copied out of the walker's buffer, so the expanded text can be
  // freed.
  CoTaskMemFree(expanded);
  return stop;
}

}  // namespace velmor::tools
