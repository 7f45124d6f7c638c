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
  bool found = false;
  int line = 0;       // 1-based, in the script after %name% replacement
  int column = 0;     // 1-based, in bytes
  std::string token;  // the token the walk stopped at; "" at the end of the text
};

// `registering` as for the run. `map` holds the replacements the run used.
ScriptStop LocateScriptStop(const std::string& script, ReplacementMap* map, bool registering);

}  // namespace velmor::tools
