#include "tools/reg/command_reg_edit.h"

#include <cstdio>
#include <filesystem>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_walk.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/command.h"
#include "tools/common/json_text.h"
#include "tools/common/report_spool.h"
#include "tools/reg/reg_import.h"
#include "tools/reg/reg_search.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_text.h"
#include "tools/registry/reg_value_text.h"
#include "tools/registry/registry_choice.h"

namespace velmor::tools {

namespace {

using host::registry::WalkedKey;

// How reg query shows values: the multi-string separator (/se) and the type's number (/z),
// and which values it shows (--type).
struct ValueStyle {
  std::string separator = "\\0";
  bool typeNumbers = false;
  bool anyType = true;
  DWORD type = REG_NONE;  // the values shown, unless `anyType`

  bool Shows(const StoredValue& value) const { return anyType || value.type == type; }
};

std::string ValueLine(const StoredValue& value, const ValueStyle& style) {
  std::string type = TypeName(value.type);
  if (style.typeNumbers) type += " (" + std::to_string(value.type) + ")";
  return "    " + (value.name.empty() ? std::string("(Default)") : ShownName(value.name)) + "    " + type +
         "    " + DataText(value, style.separator) + "\n";
}

// The key behind `key` (named `path`) as reg.exe's query shows it: its name, its values and a
// blank line, then its subkeys' names, or with `recurse` each subkey the same way. Printed as
// the keys are read, a piece at a time.
void PrintQuery(HKEY key, const std::string& path, bool recurse, const ValueStyle& style, ReportSpool& spool) {
  std::string out;
  WalkPaths paths(path);
  host::registry::WalkKeys(key, [&](const WalkedKey& walked) {
    const std::string& here = paths.Of(walked);
    out += here + "\n";
    for (const StoredValue& value : walked.values)
      if (style.Shows(value)) out += ValueLine(value, style);
    out += "\n";
    if (!recurse)
      for (const std::u16string& sub : walked.subkeys) out += here + "\\" + ShownName(sub) + "\n";
    if (out.size() >= (1u << 20)) spool.Take(out);
    return recurse;
  });
  spool.Take(out);
}

// The same as JSON, {"key": ..., "values": [...], "subkeys": [...]}: with `recurse` each
// subkey the same way, without it each subkey as {"key": ...} alone.
void QueryJson(HKEY key, const std::string& path, bool recurse, const ValueStyle& style, ReportSpool& spool) {
  std::string out;
  WalkPaths paths(path);
  // An object is left open for its subkeys; it is closed when the walk comes back above it.
  size_t open = 0;
  host::registry::WalkKeys(key, [&](const WalkedKey& walked) {
    // A key after its parent's opening is its first subkey; after a closing, a later one.
    const bool later = open > walked.depth;
    for (; open > walked.depth; --open) out += "]}";
    if (later) out += ", ";
    const std::string& here = paths.Of(walked);
    out += "{\"key\": " + JsonString(here) + ", \"values\": [";
    bool first = true;
    for (const StoredValue& value : walked.values) {
      if (!style.Shows(value)) continue;
      out += (first ? "" : ", ") + ValueJson(value);
      first = false;
    }
    out += "], \"subkeys\": [";
    ++open;
    if (!recurse)
      for (size_t i = 0; i < walked.subkeys.size(); ++i)
        out += (i ? ", " : "") + std::string("{\"key\": ") +
               JsonString(here + "\\" + ShownName(walked.subkeys[i])) + "}";
    if (out.size() >= (1u << 20)) spool.Take(out);
    return recurse;
  });
  for (; open > 0; --open) out += "]}";
  out += "\n";
  spool.Take(out);
}

// The values of the key behind `key`, as the registry holds them.
std::vector<StoredValue> KeyValues(HKEY key) {
  std::vector<StoredValue> values;
  host::registry::WalkKeys(key, [&](const WalkedKey& walked) {
    values = walked.values;
    return false;
  });
  return values;
}

// The key path argument taken apart (with --hive, inside that file); false after printing
// the usage line.
bool KeyArgument(const char* command, const Arguments& parsed, const std::string& given, RootName& root,
                 std::vector<std::u16string>& names, int& code) {
  std::string key, error;
  if (!HiveKeyArgument(parsed, given, key, error) || !ParseKeyPath(TrimKeyPath(key), root, names, error)) {
    code = InputError(command, given, error);
    return false;
  }
  return true;
}

// The line of a value that is not there: (Default) for the unnamed one, else the name given.
int NoValue(const char* command, const std::string& given, const std::string& path) {
  return OperationFailed(
      command, "no value " + (given.empty() ? std::string("(Default)") : "'" + given + "'") + " in " + path,
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// An edit made through the registry calls, as an import makes it (untouched keys keep their
// last-write times, and mounted hives see the change), then saved.
int ApplyAndSave(const char* command, const RegKeyChange& change, RegistrySession& session) {
  RegTextError failure;
  if (!ApplyRegChanges({change}, failure)) return CommandError(command, kExitFailed, failure.message);
  std::string error;
  if (!session.Save(error)) return CommandError(command, kExitFailed, error);
  return kExitOk;
}

// --type NAME, in any letter case; false after printing the usage line.
bool TypeOption(const char* command, const Arguments& parsed, DWORD& type, int& code) {
  if (!parsed.Has("type")) return true;
  if (LookupTypeName(parsed.Value("type"), type)) return true;
  code = UsageError(command, "unknown --type '" + parsed.Value("type") + "' (" + KnownTypeNames() + ")");
  return false;
}

// --separator C: one character, as reg.exe's /s and /se take it.
bool SeparatorOption(const char* command, const Arguments& parsed, std::string& separator, int& code) {
  if (!parsed.Has("separator")) return true;
  separator = parsed.Value("separator");
  std::u16string wide;
  if (host::text::Utf8ToUtf16(separator, wide) && (wide.size() == 1 || (wide.size() == 2 && wide[0] >= 0xD800)))
    return true;
  code = UsageError(command, "--separator takes one character, got '" + separator + "'");
  return false;
}

// The search of reg query --find (reg.exe's /f), and --value NAME --recurse, which looks for
// one value in the whole subtree.
int Search(const char* command, const Arguments& parsed, HKEY key, const std::string& path,
           const SearchRequest& request, const ValueStyle& style) {
  const std::vector<SearchMatch> matches = SearchRegistry(key, path, request);
  if (int damaged = CheckDamage(command, false)) return damaged;
  size_t count = 0;
  for (const SearchMatch& match : matches) count += (match.keyMatches ? 1 : 0) + match.values.size();
  if (count == 0) {
    const std::string what =
        request.literal ? "no value '" + request.pattern + "'" : "no match for '" + request.pattern + "'";
    return OperationFailed(command, what + " in " + path + (request.recurse ? " or below it" : ""),
                           HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  std::string out;
  if (parsed.Has("json")) {
    out = "{\"key\": " + JsonString(path) + ", \"find\": " + JsonString(request.pattern) + ", \"matches\": [";
    for (size_t i = 0; i < matches.size(); ++i) {
      out += std::string(i ? ", " : "") + "{\"key\": " + JsonString(matches[i].key) +
             ", \"keyMatches\": " + (matches[i].keyMatches ? "true" : "false") + ", \"values\": [";
      for (size_t v = 0; v < matches[i].values.size(); ++v)
        out += (v ? ", " : "") + ValueJson(matches[i].values[v]);
      out += "]}";
    }
    out += "], \"count\": " + std::to_string(count) + "}\n";
  } else {
    // As reg.exe prints a search: each key that matched, its matching values below it.
    for (const SearchMatch& match : matches) {
      out += match.key + "\n";
      for (const StoredValue& value : match.values) out += ValueLine(value, style);
      if (!match.values.empty()) out += "\n";
    }
    out += "End of search: " + std::to_string(count) + " match(es) found.\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FinishOutput(command);
}

// The combinations of options reg query refuses; false with `error`.
[[nodiscard]] bool CheckQueryOptions(const Arguments& parsed, std::string& error) {
  if (parsed.positional.empty() && !parsed.Has("hive")) {
    error = "missing KEY";
    return false;
  }
  const bool find = parsed.Has("find");
  for (const char* option : {"in-keys", "in-names", "in-data", "case-sensitive", "exact"})
    if (parsed.Has(option) && !find) {
      error = std::string("--") + option + " goes with --find PATTERN";
      return false;
    }
  if (find && parsed.Has("value")) {
    error = "give --value or --find, not both";
    return false;
  }
  if (parsed.Has("json") && parsed.Has("type-numbers")) {
    error = "give --json or --type-numbers, not both";
    return false;
  }
  return true;
}

// What a query that searches looks for: --find PATTERN (reg.exe's /f), or the value --value
// names in the whole subtree (reg.exe's /v NAME /s).
SearchRequest QuerySearch(const Arguments& parsed, const ValueStyle& style) {
  SearchRequest request;
  request.recurse = parsed.Has("recurse");
  request.anyType = style.anyType;
  request.type = style.type;
  request.separator = style.separator;
  if (!parsed.Has("find")) {
    request.pattern = parsed.Value("value");
    request.literal = true;
    request.keys = request.data = false;
    return request;
  }
  request.pattern = parsed.Value("find");
  // Where to look: every place unless some are named.
  if (parsed.Has("in-keys") || parsed.Has("in-names") || parsed.Has("in-data")) {
    request.keys = parsed.Has("in-keys");
    request.names = parsed.Has("in-names");
    request.data = parsed.Has("in-data");
  }
  request.caseSensitive = parsed.Has("case-sensitive");
  request.exact = parsed.Has("exact");
  return request;
}

}  // namespace

int OpenExistingKey(const char* command, const RootName& root, const std::vector<std::u16string>& names,
                    UniqueKey& key, std::string& path, bool salvaging) {
  const LONG status = OpenKeyPath(root, names, KEY_READ, key, path);
  if (int damaged = CheckDamage(command, salvaging)) return damaged;
  if (status != ERROR_SUCCESS)
    return OperationFailed(command, "no key " + KeyPathText(root, names), HRESULT_FROM_WIN32(status));
  return kExitOk;
}

int CheckOutputFile(const char* command, const std::string& path, bool force) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return InputError(command, path, "is a folder");
  // A link that leads nowhere is there too: writing through it would make a file elsewhere.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored)) && !force)
    return InputError(command, path, "exists already (--force, or reg.exe's /y, overwrites it)");
  return kExitOk;
}

int RegQuery(const std::vector<std::string>& args) {
  const char* command = "reg query";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(
          args, {"recurse", "in-keys", "in-names", "in-data", "case-sensitive", "exact", "type-numbers", "json"},
          {"registry", "value", "hive", "find", "type", "separator"}, 0, 1, parsed, error))
    return UsageError(command, error);
  if (!CheckQueryOptions(parsed, error)) return UsageError(command, error);
  int code = kExitOk;
  ValueStyle style;
  style.typeNumbers = parsed.Has("type-numbers");
  style.anyType = !parsed.Has("type");
  if (!TypeOption(command, parsed, style.type, code) || !SeparatorOption(command, parsed, style.separator, code))
    return code;

  const std::string given = parsed.positional.empty() ? std::string() : parsed.positional[0];
  RootName root{};
  std::vector<std::u16string> names;
  if (!KeyArgument(command, parsed, given, root, names, code)) return code;
  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, false, session)) return opened;
  UniqueKey key;
  std::string path;
  if (int failed = OpenExistingKey(command, root, names, key, path)) return failed;

  const bool recurse = parsed.Has("recurse");
  if (parsed.Has("find") || (parsed.Has("value") && recurse))
    return Search(command, parsed, key.Get(), path, QuerySearch(parsed, style), style);

  // Held back until the whole was read: a hive damaged half way through prints nothing.
  ReportSpool spool;
  if (parsed.Has("value")) {
    std::u16string name;
    host::text::Utf8ToUtf16(parsed.Value("value"), name);
    const std::vector<StoredValue> values = KeyValues(key.Get());
    if (int damaged = CheckDamage(command, false)) return damaged;
    const StoredValue* value = FindValue(values, name);
    if (!value || !style.Shows(*value)) return NoValue(command, parsed.Value("value"), path);
    std::string out = parsed.Has("json")
                          ? "{\"key\": " + JsonString(path) + ", \"values\": [" + ValueJson(*value) + "]}\n"
                          : path + "\n" + ValueLine(*value, style);
    spool.Take(out);
  } else {
    if (parsed.Has("json"))
      QueryJson(key.Get(), path, recurse, style, spool);
    else
      PrintQuery(key.Get(), path, recurse, style, spool);
    if (int damaged = CheckDamage(command, false)) return damaged;
  }
  if (!spool.Deliver(stdout)) return CommandError(command, kExitFailed, "cannot write the output");
  return FinishOutput(command);
}

int RegAdd(const std::vector<std::string>& args) {
  const char* command = "reg add";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"force"}, {"registry", "value", "type", "data", "hive", "separator"}, 1, 1, parsed,
                      error))
    return UsageError(command, error);
  if (!parsed.Has("value") && (parsed.Has("type") || parsed.Has("data") || parsed.Has("separator")))
    return UsageError(command, "--type, --data and --separator need --value NAME (\"\" for the default value)");
  int code = kExitOk;
  DWORD type = REG_SZ;
  std::string separator = "\\0";
  if (!TypeOption(command, parsed, type, code) || !SeparatorOption(command, parsed, separator, code)) return code;
  if (parsed.Has("separator") && type != REG_MULTI_SZ)
    return UsageError(command, "--separator goes with --type REG_MULTI_SZ");
  // A number given no data is 0, as reg.exe stores it.
  const bool number = type == REG_DWORD || type == REG_QWORD;
  const std::string data = parsed.Has("data") || !number ? parsed.Value("data") : "0";
  std::vector<BYTE> bytes;
  if (parsed.Has("value") && !EncodeData(type, data, separator, bytes, error))
    return UsageError(command, "--data: " + error);
  RegKeyChange change;
  if (!KeyArgument(command, parsed, parsed.positional[0], change.root, change.names, code)) return code;
  if (parsed.Has("value")) {
    RegValueChange value;
    host::text::Utf8ToUtf16(parsed.Value("value"), value.name);
    value.type = type;
    value.data = std::move(bytes);
    change.values.push_back(std::move(value));
  }

  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, true, session)) return opened;
  return ApplyAndSave(command, change, session);
}

int RegDelete(const std::vector<std::string>& args) {
  const char* command = "reg delete";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"force", "all-values"}, {"registry", "value", "hive"}, 1, 1, parsed, error))
    return UsageError(command, error);
  if (parsed.Has("value") && parsed.Has("all-values"))
    return UsageError(command, "give --value or --all-values, not both");
  const std::string& given = parsed.positional[0];
  RegKeyChange change;
  int code = kExitOk;
  if (!KeyArgument(command, parsed, given, change.root, change.names, code)) return code;
  // With --hive the file's own root is the first name; it goes only with the file.
  const size_t fixed = parsed.Has("hive") ? 1 : 0;
  const bool valuesOnly = parsed.Has("value") || parsed.Has("all-values");
  if (change.names.size() <= fixed && !valuesOnly) return UsageError(command, "a root key cannot be deleted");

  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, true, session)) return opened;
  UniqueKey key;
  std::string path;
  if (int failed = OpenExistingKey(command, change.root, change.names, key, path)) return failed;
  if (valuesOnly) {
    const std::vector<StoredValue> values = KeyValues(key.Get());
    if (int damaged = CheckDamage(command, false)) return damaged;
    std::u16string only;
    host::text::Utf8ToUtf16(parsed.Value("value"), only);
    if (parsed.Has("value") && !FindValue(values, only)) return NoValue(command, parsed.Value("value"), path);
    // --value that value; --all-values every value of the key, its subkeys left, as reg.exe's
    // /va leaves them.
    for (const StoredValue& stored : values) {
      if (parsed.Has("value") && !SameKeyName(stored.name, only)) continue;
      RegValueChange value;
      value.name = stored.name;
      value.remove = true;
      change.values.push_back(std::move(value));
    }
  } else {
    change.remove = true;
  }
  return ApplyAndSave(command, change, session);
}

}  // namespace velmor::tools
