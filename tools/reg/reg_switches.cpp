#include "tools/reg/reg_switches.h"

#include <cctype>

namespace velmor::tools {

namespace {

// How a switch is rewritten: to `option`, with the next word as its value when `takesValue`,
// or with `value` fixed ("/ve" is --value with the empty name).
struct Switch {
  const char* name;  // lower case, without the slash
  const char* option;
  bool takesValue = false;
  const char* value = nullptr;
};

struct Subcommand {
  const char* name;
  std::vector<Switch> switches;
};

const Subcommand kSubcommands[] = {
    {"query",
     {{"v", "--value", true},
      {"ve", "--value", false, ""},
      {"s", "--recurse"},
      {"se", "--separator", true},
      {"f", "--find", true},
      {"k", "--in-keys"},
      {"d", "--in-data"},
      {"c", "--case-sensitive"},
      {"e", "--exact"},
      {"t", "--type", true},
      {"z", "--type-numbers"}}},
    {"add",
     {{"v", "--value", true},
      {"ve", "--value", false, ""},
      {"t", "--type", true},
      {"s", "--separator", true},
      {"d", "--data", true},
      {"f", "--force"}}},
    {"delete", {{"v", "--value", true}, {"ve", "--value", false, ""}, {"va", "--all-values"}, {"f", "--force"}}},
    {"compare",
     {{"oa", "--show", false, "all"},
      {"od", "--show", false, "differences"},
      {"os", "--show", false, "matches"},
      {"on", "--show", false, "none"},
      // velmor compares whole trees always, which is what /s asks for.
      {"s", nullptr}}},
    {"export", {{"y", "--force"}}},
    {"save", {{"y", "--force"}}},
    {"import", {}},
    {"load", {}},
    {"unload", {}},
};

std::string Lower(const std::string& word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A word in the shape of a reg.exe switch: a slash and one or two letters, or /reg:32 and
// the like. A path such as /tmp is not one.
bool SwitchShaped(const std::string& lower) {
  if (lower.rfind("/reg:", 0) == 0) return true;
  if (lower.size() < 2 || lower.size() > 3 || lower[0] != '/') return false;
  for (size_t i = 1; i < lower.size(); ++i)
    if (!std::isalpha(static_cast<unsigned char>(lower[i]))) return false;
  return true;
}

const Switch* Find(const Subcommand& subcommand, const std::string& lower) {
  if (!SwitchShaped(lower)) return nullptr;
  for (const Switch& entry : subcommand.switches)
    if (lower.substr(1) == entry.name) return &entry;
  return nullptr;
}

// velmor's own options that take the next word as their value: that word is passed as it
// stands, whatever its shape ("--data /s").
bool TakesNextWord(const std::string& word) {
  for (const char* option :
       {"--registry", "--hive", "--value", "--type", "--data", "--separator", "--find", "--show"})
    if (word == option) return true;
  return false;
}

// What to use instead of a reg.exe switch whose operation velmor lacks; "" for any other.
std::string Instead(const std::string& subcommand, const std::string& lower) {
  if (lower == "/reg:32" || lower == "/reg:64")
    return "velmor has one view of the registry, without 32- and 64-bit views: name the key itself (a "
           "64-bit Windows keeps 32-bit programs' keys under Software\\WOW6432Node)";
  if (subcommand == "compare" && (lower == "/v" || lower == "/ve"))
    return "velmor reg compare compares whole registries, not one value: use 'velmor reg query KEY --value "
           "NAME' on each side";
  return "";
}

}  // namespace

bool ExpandRegSwitches(const std::string& subcommand, const std::vector<std::string>& args,
                       std::vector<std::string>& expanded, std::string& error) {
  expanded.clear();
  const Subcommand* table = nullptr;
  for (const Subcommand& entry : kSubcommands)
    if (subcommand == entry.name) table = &entry;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      expanded.insert(expanded.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return true;
    }
    if (TakesNextWord(word) && i + 1 < args.size()) {
      expanded.push_back(word);
      expanded.push_back(args[++i]);
      continue;
    }
    const std::string lower = Lower(word);
    const Switch* entry = table ? Find(*table, lower) : nullptr;
    if (!entry) {
      if (SwitchShaped(lower)) {
        const std::string instead = Instead(subcommand, lower);
        error = instead.empty() ? "unknown option " + word : word + ": " + instead;
        return false;
      }
      expanded.push_back(word);
      continue;
    }
    if (!entry->option) continue;
    if (entry->value) {
      expanded.push_back(std::string(entry->option) + "=" + entry->value);
    } else if (!entry->takesValue) {
      expanded.push_back(entry->option);
    } else if (subcommand == "query" && lower == "/v" &&
               (i + 1 >= args.size() || args[i + 1] == "--" || Find(*table, Lower(args[i + 1])))) {
      // Without a name, reg query's /v goes with /f: search the value names only.
      expanded.push_back("--in-names");
    } else if (i + 1 < args.size()) {
      // The next word is the value whatever its shape: "/d /usr/lib/x.so" sets a path.
      expanded.push_back(std::string(entry->option) + "=" + args[++i]);
    } else {
      error = "option " + word + " needs a value";
      return false;
    }
  }
  return true;
}

}  // namespace velmor::tools
