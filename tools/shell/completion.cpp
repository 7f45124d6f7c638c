/*
 * Works out what the shell should offer for the last word of a velmor command line. CompletionFor
 * skips leading --registry options, offers the command names while the command itself is being
 * typed, and hands `call` to CallContext. For `reg` it removes the subcommand first, then walks
 * the remaining words, counting positionals and consuming valued options while remembering
 * --registry and --hive. The last word is then judged: a dash offers the options from OptionsOf,
 * the word after a valued option goes to ValueOf, and anything else goes to Positional by its
 * index. MatchTyped then filters a list against what was typed, ignoring case.
 */
#include "tools/shell/completion.h"

#include <cctype>

namespace velmor::tools {

namespace {

using Kind = CompletionContext::Kind;

// Offered both as the command word and as the argument of `help`; a name added here gets only
// --help from OptionsOf and nothing from Positional until branches are added for it.
const std::vector<std::string> kCommandNames = {"register", "unregister", "harvest",   "create", "call",
                                                "list",     "typelib",    "resources", "script", "reg",
                                                "demo",     "help",       "complete"};
// Offered only while the word right after `reg` is being typed.
const std::vector<std::string> kRegSubcommands = {"query",   "add",  "delete", "export", "import",
                                                  "compare", "save", "load",   "unload", "path"};
// The words ValueOf offers after --type.
const std::vector<std::string> kTypeNames = {"REG_SZ",    "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD",
                                             "REG_QWORD", "REG_BINARY",    "REG_NONE"};

// A command's options, and which of them take a value.
struct OptionSet {
  // A word in `valued` makes CompletionFor's scan swallow the next word as its value, so listing
  // an option in the wrong vector shifts the positional count that Positional relies on.
  std::vector<std::string> flags, valued;
};

// Any command not named here gets just --help, and `register` alone gains --unregister on top of
// the shared set. For `reg` the set depends on the subcommand, and an unknown subcommand gets an
// empty set, so typing a dash offers nothing.
OptionSet OptionsOf(const std::string& command, const std::string& sub) {
  if (command == "register" || command == "unregister") {
    OptionSet set{{"--dry-run", "--quiet", "--json", "--help"},
                  {"--registry", "--offline-software", "--offline-user", "--module-path"}};
    if (command == "register") set.flags.push_back("--unregister");
    return set;
  }
  if (command == "harvest")
    return {{"--wix", "--reg", "--utf16", "--help"}, {"--module-path", "--id", "--directory"}};
  if (command == "create" || command == "call") return {{"--help"}, {"--registry"}};
  if (command == "demo") return {{"--help"}, {"--registry", "--module"}};
  if (command == "list") return {{"--json", "--help"}, {"--registry"}};
  if (command == "typelib") return {{"--json", "--help"}, {}};
  if (command == "resources") return {{"--imports", "--json", "--help"}, {}};
  if (command == "script") return {{"--register", "--unregister", "--help"}, {"--registry", "--set"}};
  // From here on the command is `reg`.
  if (command != "reg") return {{"--help"}, {}};
  if (sub == "query")
    return {{"--recurse", "--in-keys", "--in-names", "--in-data", "--case-sensitive", "--exact", "--type-numbers",
             "--json"},
            {"--registry", "--hive", "--value", "--find", "--type", "--separator"}};
  if (sub == "add") return {{"--force"}, {"--registry", "--hive", "--value", "--type", "--data", "--separator"}};
  if (sub == "delete") return {{"--force", "--all-values"}, {"--registry", "--hive", "--value"}};
  if (sub == "export") return {{"--utf16", "--salvage", "--force", "--quiet"}, {"--registry", "--hive"}};
  if (sub == "save") return {{"--force"}, {"--registry", "--hive"}};
  if (sub == "import") return {{"--quiet"}, {"--registry", "--hive", "--codepage"}};
  if (sub == "compare") return {{"--exit-code", "--quiet", "--json"}, {"--show", "--codepage"}};
  if (sub == "load" || sub == "unload" || sub == "path") return {{}, {"--registry"}};
  return {};
}

bool Contains(const std::vector<std::string>& list, const std::string& word) {
  for (const std::string& entry : list)
    if (entry == word) return true;
  return false;
}

// What the value of option `option` can be.
CompletionContext ValueOf(const std::string& option, CompletionContext context) {
  // File-valued options change only the kind, so the registry and hive found so far carry over.
  // The word lists rebuild the whole context, which clears className and mountKey. Any other
  // option, such as --value or --module-path, gets kNothing.
  if (option == "--registry" || option == "--hive" || option == "--offline-software" ||
      option == "--offline-user" || option == "--module")
    context.kind = Kind::kFiles;
  else if (option == "--type")
    context = {Kind::kWords, kTypeNames, context.registry, context.hive, "", false};
  else if (option == "--show")
    context = {Kind::kWords, {"all", "differences", "matches", "none"}, context.registry, context.hive, "", false};
  else if (option == "--codepage")
    // The pages REGEDIT4 files most often come in: Western, Central and Eastern European,
    // Japanese, Simplified and Traditional Chinese, Korean, and UTF-8.
    context = {Kind::kWords, {"1250", "1251", "1252", "932", "936", "949", "950", "65001"}, context.registry,
               context.hive, "", false};
  else
    context.kind = Kind::kNothing;
  return context;
}

// The positional argument number `index` (0 the first after the command, or after reg's
// subcommand) of `command`.
void Positional(const std::string& command, const std::string& sub, size_t index, CompletionContext& context) {
  // Cleared first so that every combination not matched below offers nothing; for example, `list
  // classes x` reaches index 1 and keeps kNothing.
  context.kind = Kind::kNothing;
  if (command == "register" || command == "unregister" || command == "harvest" || command == "typelib" ||
      command == "resources" || command == "script")
    context.kind = index == 0 ? Kind::kFiles : Kind::kNothing;
  else if (command == "list" && index == 0)
    context = {Kind::kWords, {"classes", "typelibs"}, context.registry, context.hive, "", false};
  else if (command == "help" && index == 0)
    context = {Kind::kWords, kCommandNames, context.registry, context.hive, "", false};
  else if (command == "create")
    context.kind = index == 0 ? Kind::kClasses : Kind::kMembers;
  else if (command == "reg") {
    if (sub == "query" || sub == "add" || sub == "delete" || sub == "unload")
      context.kind = index == 0 ? Kind::kKeys : Kind::kNothing;
    else if (sub == "export" || sub == "save")
      context.kind = index == 0 ? Kind::kKeys : index == 1 ? Kind::kFiles : Kind::kNothing;
    else if (sub == "load") {
      context.kind = index == 0 ? Kind::kKeys : index == 1 ? Kind::kFiles : Kind::kNothing;
      // True only for load's first positional; every other case resets it, so a stale value from
      // an earlier word never leaks.
      context.mountKey = index == 0;
    } else if (sub == "import")
      context.kind = index == 0 ? Kind::kFiles : Kind::kNothing;
    else if (sub == "compare")
      context.kind = index < 2 ? Kind::kFiles : Kind::kNothing;
  }
}

// `velmor call [--registry FILE] CLASS [--get|--put|--putref] MEMBER [ARG]... [-- ...]`: the
// words after the options are the class, then calls separated by "--".
CompletionContext CallContext(const std::vector<std::string>& rest, CompletionContext context) {
  // Options are read only while at least one word follows, so the word being completed is never
  // taken as an option. --registry also takes the next word as its value.
  size_t at = 0;
  for (; at + 1 < rest.size() && rest[at].rfind("--", 0) == 0 && rest[at] != "--"; ++at)
    if (rest[at] == "--registry") context.registry = rest[++at];
  const std::string& current = rest.back();
  // The word under the cursor is the first one after the options, so it is the class, or an option
  // if it starts with a dash.
  if (at + 1 == rest.size()) {
    if (current.rfind("-", 0) == 0)
      return {Kind::kWords, {"--registry", "--help"}, context.registry, "", "", false};
    context.kind = Kind::kClasses;
    return context;
  }
  context.className = rest[at];
  // Where the last call began: after the class, or after the last "--".
  size_t callStart = at + 1;
  // The last word is excluded, so a "--" being typed does not start a new call. Example: rest
  // {"Foo.Bar", "Get", "--", "--put", ""} gives callStart 3, and memberAt then moves past --put to
  // 4.
  for (size_t i = at + 1; i + 1 < rest.size(); ++i)
    if (rest[i] == "--") callStart = i + 1;
  size_t memberAt = callStart;
  while (memberAt + 1 < rest.size() &&
         (rest[memberAt] == "--get" || rest[memberAt] == "--put" || rest[memberAt] == "--putref"))
    ++memberAt;
  // The member is already written, so the cursor stands on an argument, which offers nothing.
  if (memberAt + 1 != rest.size()) return {Kind::kNothing, {}, context.registry, "", "", false};
  if (current.rfind("-", 0) == 0)
    return {Kind::kWords, {"--get", "--put", "--putref"}, context.registry, "", "", false};
  context.kind = Kind::kMembers;
  return context;
}

// The casts to unsigned char keep negative char values out of std::tolower. Only the first
// prefix.size() letters are compared.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

// The typed letters are kept in place of the candidate's own. For example, "reg_s" against
// "REG_SZ" yields "reg_sZ". The candidates' order is kept.
std::vector<std::string> MatchTyped(const std::string& typed, const std::vector<std::string>& candidates) {
  std::vector<std::string> matches;
  for (const std::string& candidate : candidates)
    if (StartsWithIgnoringCase(candidate, typed)) matches.push_back(typed + candidate.substr(typed.size()));
  return matches;
}

CompletionContext CompletionFor(const std::vector<std::string>& words) {
  CompletionContext context;
  // With no words at all, the default context (kNothing) is returned.
  if (words.empty()) return context;
  // Global options come before the command.
  size_t at = 0;
  // Global --registry options are taken only while another word follows them. When --registry is
  // the second-to-last word, the cursor stands on its value: {"--registry", ""} yields kFiles.
  while (at + 1 < words.size()) {
    if (words[at] == "--registry") {
      if (at + 2 == words.size()) return ValueOf("--registry", context);
      context.registry = words[at + 1];
      at += 2;
    } else if (words[at].rfind("--registry=", 0) == 0) {
      // 11 is the length of "--registry=".
      context.registry = words[at].substr(11);
      ++at;
    } else {
      break;
    }
  }
  // The cursor is on the command word itself, so the commands are offered along with the three
  // global options.
  if (at + 1 == words.size()) {
    std::vector<std::string> first = kCommandNames;
    for (const char* option : {"--registry", "--version", "--help"}) first.push_back(option);
    return {Kind::kWords, first, context.registry, "", "", false};
  }
  const std::string command = words[at];
  // rest ends with the word being completed and is never empty here, because at + 1 <
  // words.size().
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
  if (command == "call") return CallContext(rest, context);
  std::string sub;
  if (command == "reg") {
    // Only one word follows `reg`, so the subcommand itself is being typed.
    if (rest.size() == 1) return {Kind::kWords, kRegSubcommands, context.registry, "", "", false};
    sub = rest[0];
    rest.erase(rest.begin());
  }
  const OptionSet options = OptionsOf(command, sub);
  // Options and their values first; every other word is positional.
  size_t positional = 0;
  bool optionsEnded = false;
  // The current word is left out of the scan. A valued option that is second-to-last means its
  // value is being completed, and ++i skips a value so it is not counted as positional. Example:
  // {"--hive", "a.dat", "KEY", ""} records the hive, counts KEY, and reaches Positional with index
  // 1.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    const std::string& word = rest[i];
    // A lone "-" and every word after "--" count as positional. Unrecognised dash words are
    // skipped without being counted.
    if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
      // The class name is remembered so that kMembers for later words knows which class to list.
      if (positional == 0 && command == "create") context.className = word;
      ++positional;
    } else if (word == "--") {
      optionsEnded = true;
    } else if (Contains(options.valued, word)) {
      if (i + 2 == rest.size()) return ValueOf(word, context);
      if (word == "--registry") context.registry = rest[i + 1];
      if (word == "--hive") context.hive = rest[i + 1];
      ++i;
    } else if (word.rfind("--registry=", 0) == 0) {
      context.registry = word.substr(11);
    } else if (word.rfind("--hive=", 0) == 0) {
      context.hive = word.substr(7);
    }
  }
  const std::string& current = rest.back();
  // An empty word, or any word after "--", is treated as positional instead.
  if (!optionsEnded && !current.empty() && current[0] == '-') {
    std::vector<std::string> all = options.flags;
    all.insert(all.end(), options.valued.begin(), options.valued.end());
    return {Kind::kWords, all, context.registry, context.hive, "", false};
  }
  // Positional keeps the registry and hive gathered above, because it changes only the kind except
  // where it rebuilds a word list.
  Positional(command, sub, positional, context);
  return context;
}

}  // namespace velmor::tools
