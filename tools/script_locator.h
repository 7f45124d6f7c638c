// Where a registry script's walk stopped, for the message of a failed run. The engine reports
// only a result code; this reads the script again with the engine's own tokenizer, following
// the walk's grammar without touching the registry, and finds the first token the walk
// refuses.
#pragma once

#include <string>

#include "registration/replacement_map.h"

namespace velmor::tools {

using server::ReplacementMap;

struct ScriptStop {
  // What the walk stopped at.
  enum class Kind {
    kToken,              // a token the grammar has no place for
    kEndOfText,          // the text ended inside a clause or block
    kUnclosedString,     // a quoted string without its closing apostrophe
    kUnknownValueType,   // a value clause's type that is none of the engine's
    kNoValue,            // a %name% reference the replacements have no value for
    kUnclosedReference,  // a % that starts a reference never closed
    kLongReference,      // a reference whose name is longer than the engine takes
  };
  bool found = false;
  Kind kind = Kind::kToken;
  int line = 0;       // 1-based, in the script after %name% replacement
  int column = 0;     // 1-based, in bytes
  std::string token;  // the token the walk stopped at ("%name%" for a reference); "" at the end
};

// `registering` as for the run. `map` holds the replacements the run used.
ScriptStop LocateScriptStop(const std::string& script, ReplacementMap* map, bool registering);

}  // namespace velmor::tools
