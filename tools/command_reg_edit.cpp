#include "tools/command_reg_edit.h"

#include <cstdio>

#include "platform/host/registry/hive_store.h"
#include "platform/host/text/text_unicode.h"
#include "tools/command.h"
#include "tools/json_text.h"
#include "tools/key_lookup.h"
#include "tools/name_text.h"
#include "tools/reg_import.h"
#include "tools/reg_search.h"
#include "tools/reg_text.h"
#include "tools/reg_value_text.h"
#include "tools/registry_choice.h"

namespace velmor::tools {

namespace {

// How reg query shows values: the multi-string separator (/se) and the type's number (/z).
struct ValueStyle {
  std::string separator = "\\0";
  bool typeNumbers = false;
};

std::string ValueLine(const StoredValue& value, const ValueStyle& style) {
  std::string type = TypeName(value.type);
  if (style.typeNumbers) type += " (" + std::to_string(value.type) + ")";
  return "    " + (value.name.empty() ? std::string("(Default)") : ShownName(value.name)) + "    " + type +
         "    " + DataText(value, style.separator) + "\n";
}

bool Shown(const StoredValue& value, bool anyType, DWORD type) { return anyType || value.type == type; }

void PrintKey(const StoredKey& key, const std::string& path, bool recurse, const ValueStyle& style, bool anyType,
              DWORD type, std::string& out) {
  out += path + "\n";
  for (const StoredValue& value : key.values)
    if (Shown(value, anyType, type)) out += ValueLine(value, style);
  out += "\n";
  for (const StoredKey& sub : key.subkeys) {
    if (recurse)
      PrintKey(sub, path + "\\" + ShownName(sub.name), true, style, anyType, type, out);
    else
      out += path + "\\" + ShownName(sub.name) + "\n";
  }
}

// {"key": ..., "values": [...], "subkeys": [...]}: with `recurse` each subkey the same way,
// without it each subkey as {"key": ...} alone.
void KeyJson(const StoredKey& key, const std::string& path, bool recurse, bool anyType, DWORD type,
             std::string& out) {
  out += "{\"key\": " + JsonString(path) + ", \"values\": [";
  bool first = true;
  for (const StoredValue& value : key.values) {
    if (!Shown(value, anyType, type)) continue;
    out += (first ? "" : ", ") + ValueJson(value);
    first = false;
  }
  out += "], \"subkeys\": [";
  for (size_t i = 0; i < key.subkeys.size(); ++i) {
    if (i) out += ", ";
    const std::string subPath = path + "\\" + ShownName(key.subkeys[i].name);
    if (recurse)
      KeyJson(key.subkeys[i], subPath, true, anyType, type, out);
    else
      out += "{\"key\": " + JsonString(subPath) + "}";
  }
  out += "]}";
}

// The key path argument taken apart; false after printing the usage line.
bool KeyArgument(const char* command, const std::string& given, RootName& root, std::vector<std::u16string>& names,
                 int& code) {
  std::string error;
  if (!ParseKeyPath(TrimKeyPath(given), root, names, error)) {
    code = InputError(command, given, error);
    return false;
  }
  return true;
}

int NoKey(const char* command, const RootName& root, const std::vector<std::u16string>& names) {
  return OperationFailed(command, "no key " + KeyPathText(root, names), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

const StoredValue* FindValue(const StoredKey& key, const std::u16string& name) {
  for (const StoredValue& value : key.values)
    if (SameKeyName(value.name, name)) return &value;
  return nullptr;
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
int Search(const char* command, const Arguments& parsed, const StoredKey& key, const std::string& path,
           const SearchRequest& request, const ValueStyle& style) {
  const std::vector<SearchMatch> matches = SearchRegistry(key, path, request);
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
        out += (v ? ", " : "") + ValueJson(*matches[i].values[v]);
      out += "]}";
    }
    out += "], \"count\": " + std::to_string(count) + "}\n";
  } else {
    // As reg.exe prints a search: each key that matched, its matching values below it.
    for (const SearchMatch& match : matches) {
      out += match.key + "\n";
      for (const StoredValue* value : match.values) out += ValueLine(*value, style);
      if (!match.values.empty()) out += "\n";
    }
    out += "End of search: " + std::to_string(count) + " match(es) found.\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FinishOutput(command);
}

}  // namespace

int RegQuery(const std::vector<std::string>& args) {
  const char* command = "reg query";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(
          args, {"recurse", "in-keys", "in-names", "in-data", "case-sensitive", "exact", "type-numbers", "json"},
          {"registry", "value", "hive", "find", "type", "separator"}, 0, 1, parsed, error))
    return UsageError(command, error);
  if (parsed.positional.empty() && !parsed.Has("hive")) return UsageError(command, "missing KEY");
  const bool find = parsed.Has("find");
  for (const char* option : {"in-keys", "in-names", "in-data", "case-sensitive", "exact"})
    if (parsed.Has(option) && !find)
      return UsageError(command, std::string("--") + option + " goes with --find PATTERN");
  if (find && parsed.Has("value")) return UsageError(command, "give --value or --find, not both");
  if (parsed.Has("json") && parsed.Has("type-numbers"))
    return UsageError(command, "give --json or --type-numbers, not both");
  int code = kExitOk;
  DWORD type = REG_NONE;
  ValueStyle style;
  style.typeNumbers = parsed.Has("type-numbers");
  if (!TypeOption(command, parsed, type, code) || !SeparatorOption(command, parsed, style.separator, code))
    return code;
  const bool anyType = !parsed.Has("type");

  const std::string given = parsed.positional.empty() ? std::string() : parsed.positional[0];
  RootName root{};
  std::vector<std::u16string> names;
  if (!KeyArgument(command, HiveKeyArgument(parsed, given), root, names, code)) return code;
  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, false, session)) return opened;
  host::hive::StoredRegistry registry = session.Snapshot();
  std::string path;
  const StoredKey* key = FindStoredKey(registry, root, names, path);
  if (!key) return NoKey(command, root, names);

  SearchRequest request;
  request.recurse = parsed.Has("recurse");
  request.anyType = anyType;
  request.type = type;
  request.separator = style.separator;
  if (find) {
    request.pattern = parsed.Value("find");
    // Where to look: every place unless some are named.
    if (parsed.Has("in-keys") || parsed.Has("in-names") || parsed.Has("in-data")) {
      request.keys = parsed.Has("in-keys");
      request.names = parsed.Has("in-names");
      request.data = parsed.Has("in-data");
    }
    request.caseSensitive = parsed.Has("case-sensitive");
    request.exact = parsed.Has("exact");
    return Search(command, parsed, *key, path, request, style);
  }
  if (parsed.Has("value") && request.recurse) {
    request.pattern = parsed.Value("value");
    request.literal = true;
    request.keys = request.data = false;
    return Search(command, parsed, *key, path, request, style);
  }

  std::string out;
  if (parsed.Has("value")) {
    std::u16string name;
    host::text::Utf8ToUtf16(parsed.Value("value"), name);
    const StoredValue* value = FindValue(*key, name);
    if (!value || !Shown(*value, anyType, type))
      return OperationFailed(command,
                             "no value " +
                                 (name.empty() ? std::string("(Default)") : "'" + parsed.Value("value") + "'") +
                                 " in " + path,
                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    out = parsed.Has("json") ? "{\"key\": " + JsonString(path) + ", \"values\": [" + ValueJson(*value) + "]}\n"
                             : path + "\n" + ValueLine(*value, style);
  } else if (parsed.Has("json")) {
    KeyJson(*key, path, request.recurse, anyType, type, out);
    out += "\n";
  } else {
    PrintKey(*key, path, request.recurse, style, anyType, type, out);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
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
  if (!KeyArgument(command, HiveKeyArgument(parsed, parsed.positional[0]), change.root, change.names, code))
    return code;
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
  if (!KeyArgument(command, HiveKeyArgument(parsed, given), change.root, change.names, code)) return code;
  // With --hive the file's own root is the first name; it goes only with the file.
  const size_t fixed = parsed.Has("hive") ? 1 : 0;
  const bool valuesOnly = parsed.Has("value") || parsed.Has("all-values");
  if (change.names.size() <= fixed && !valuesOnly) return UsageError(command, "a root key cannot be deleted");

  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, true, session)) return opened;
  host::hive::StoredRegistry registry = session.Snapshot();
  std::string path;
  const StoredKey* key = FindStoredKey(registry, change.root, change.names, path);
  if (!key) return NoKey(command, change.root, change.names);
  if (parsed.Has("value")) {
    RegValueChange value;
    host::text::Utf8ToUtf16(parsed.Value("value"), value.name);
    if (!FindValue(*key, value.name))
      return OperationFailed(
          command,
          "no value " + (value.name.empty() ? std::string("(Default)") : "'" + parsed.Value("value") + "'") +
              " in " + path,
          HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    value.remove = true;
    change.values.push_back(std::move(value));
  } else if (parsed.Has("all-values")) {
    // Every value of the key; its subkeys stay, as reg.exe's /va leaves them.
    for (const StoredValue& stored : key->values) {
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
