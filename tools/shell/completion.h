// Shell completion for velmor: what the word under the cursor can be, worked out from the
// words before it. The shell scripts (completion/velmor.bash, completion/_velmor) ask
// `velmor complete`, so both shells offer the same words and the lists live beside the
// commands they describe.
#pragma once

#include <string>
#include <vector>

namespace velmor::tools {

// What to offer for the word under the cursor.
struct CompletionContext {
  enum class Kind {
    kNothing,  // a value only the user knows (data, a pattern)
    kWords,    // one of `words`
    kFiles,    // a file name
    kKeys,     // a registry key path
    kClasses,  // a ProgID or {CLSID} of the registry
    kMembers,  // a member of the class `className`
  };
  Kind kind = Kind::kNothing;
  std::vector<std::string> words;
  std::string registry;   // --registry FILE given on the line, "" for the default
  std::string hive;       // --hive FILE given on the line: keys are inside it
  std::string className;  // for kMembers
  bool mountKey = false;  // for kKeys: reg load's KEY, a name directly under HKLM or HKU
};

// `words` are the command line's words after "velmor", unquoted, the last one the word being
// completed (empty when the cursor stands after a space).
CompletionContext CompletionFor(const std::vector<std::string>& words);

// The words of `candidates` that start with `typed`, letter case aside, each written with the
// letters the user typed followed by the rest of the candidate, so that the shell, which
// compares letter for letter, keeps them all.
std::vector<std::string> MatchTyped(const std::string& typed, const std::vector<std::string>& candidates);

}  // namespace velmor::tools
